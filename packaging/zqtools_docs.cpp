// Writes the manual page zqtools(1) and the bash completion of zqtools at build time, from the
// command line's own definition (make_app): a command or option added there appears in both
// without an edit here. The manual's ENVIRONMENT and FILES sections come from the README's
// tables; the settings table must name exactly the variables the program reads, or this program
// fails and with it the build.
//
//   zqtools_docs --readme README.md --version X.Y.Z --man zqtools.1 --completion zqtools.bash
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/cli.hpp"
#include "quorixlib/settings.hpp"
#include "quorixlib/text.hpp"

namespace {

// One option or positional argument, as the manual and the completion need it.
struct Item {
  std::vector<std::string> names;  // "-f", "--firmware"; empty for a positional
  std::string value;               // FILE, PORT, ...; empty for a flag
  std::vector<std::string> choices;
  std::string default_value;
  std::string description;
  std::vector<std::string> excludes;  // names of options that cannot go with this one
  bool required = false;
  bool repeatable = false;
};

struct Command {
  std::string name;  // empty: the program itself
  std::string description;
  std::vector<Item> positionals;
  std::vector<Item> options;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::string trim(const std::string& text) { return std::string(quorixlib::text::trim(text, " \t")); }

std::string upper(std::string text) {
  for (char& c : text) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool placeholder(const std::string& word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isupper(c) || c == '_'; });
}

// A positional's help that lists its alternatives, "out INDEX [VALUE] | pwm INDEX | restart",
// offers their first words as its choices.
std::vector<std::string> alternatives(const std::string& description) {
  std::vector<std::string> words;
  if (description.find(" | ") == std::string::npos) return words;
  std::string text = description;
  quorixlib::text::replace_all(text, " | ", "\n");
  for (const auto& part : split(text, '\n')) {
    std::istringstream in(part);
    std::string word;
    in >> word;
    const auto command_word = [](unsigned char c) { return std::islower(c) || c == '-'; };
    if (word.empty() || !std::all_of(word.begin(), word.end(), command_word)) return {};
    for (std::string rest; in >> rest;) {
      std::erase(rest, '[');
      std::erase(rest, ']');
      if (!placeholder(rest)) return {};
    }
    words.push_back(word);
  }
  return words;
}

Item item_of(const CLI::Option& option) {
  Item item;
  for (const auto& name : option.get_snames()) item.names.push_back("-" + name);
  for (const auto& name : option.get_lnames()) item.names.push_back("--" + name);
  item.description = option.get_description();
  item.required = option.get_required();
  for (const auto* other : option.get_excludes()) item.excludes.push_back(other->get_name());
  if (option.get_items_expected_max() == 0) return item;  // a flag
  item.repeatable = option.get_items_expected_max() > 1;
  item.default_value = option.get_default_str();
  // The type name holds the validators' descriptions after the type: "TEXT:{http,https}", "FLOAT:SECONDS".
  const auto parts = split(option.get_type_name(), ':');
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part.size() > 2 && part.front() == '{' && part.back() == '}')
      item.choices = split(part.substr(1, part.size() - 2), ',');
    else if (placeholder(part))
      // Words after one another name one value: "ADDR:PORT".
      item.value = i > 1 && placeholder(parts[i - 1]) ? item.value + ":" + part : part;
  }
  if (option.get_positional()) {
    item.value = upper(option.get_name(true, false));
    if (item.choices.empty()) item.choices = alternatives(item.description);
  } else if (item.value.empty()) {
    item.value = upper(option.get_lnames().empty() ? option.get_snames().back() : option.get_lnames().back());
  }
  return item;
}

Command command_of(const CLI::App& app, bool top) {
  Command command;
  command.name = top ? "" : app.get_name();
  command.description = app.get_description();
  for (const auto* option : app.get_options({})) {
    if (option->get_group().empty()) continue;  // hidden
    (option->get_positional() ? command.positionals : command.options).push_back(item_of(*option));
  }
  return command;
}

// ---- roff ---------------------------------------------------------------------------------

// Text for a roff line: backslashes escaped, characters beyond ASCII written as groff's \[uXXXX]
// (groff reads its input as Latin-1, so UTF-8 bytes would become other characters), a leading dot
// or quote kept from being a request.
std::string roff(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\e";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A UTF-8 sequence: its length from the lead byte, then six bits from each follower.
      const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      char32_t code = extra == 3 ? c & 0x07u : extra == 2 ? c & 0x0Fu : c & 0x1Fu;
      bool whole = extra > 0 && i + extra < text.size();
      for (int k = 1; whole && k <= extra; ++k) {
        const auto follower = static_cast<unsigned char>(text[i + k]);
        whole = (follower & 0xC0u) == 0x80u;
        code = (code << 6) | (follower & 0x3Fu);
      }
      if (!whole) {
        out += "?";  // not UTF-8: no character to name
        continue;
      }
      char named[16];
      std::snprintf(named, sizeof named, "\\[u%04X]", static_cast<unsigned>(code));
      out += named;
      i += extra;
    }
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// Literal text, such as an option's name, in which a hyphen is a minus sign.
std::string literal(const std::string& text) {
  std::string out;
  for (char c : roff(text)) {
    if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

std::string bold(const std::string& text) { return "\\fB" + literal(text) + "\\fR"; }
std::string italic(const std::string& text) { return "\\fI" + literal(text) + "\\fR"; }

// A README table cell or paragraph: `code` in bold, the rest as text.
std::string markdown(const std::string& text) {
  std::string out;
  const auto parts = split(text + " ", '`');
  for (std::size_t i = 0; i < parts.size(); ++i) out += i % 2 ? bold(parts[i]) : roff(parts[i]);
  return trim(out);
}

std::string usage_of(const Item& item) {
  std::string names;
  for (const auto& name : item.names) names += (names.empty() ? "" : ", ") + bold(name);
  if (item.names.empty()) names = italic(item.value) + (item.repeatable ? "\\&..." : "");
  else if (!item.value.empty()) names += " " + italic(item.value);
  return names;
}

std::string sentence(std::string text) {
  text = trim(text);
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

void write_item(std::ostream& out, const Item& item) {
  out << ".TP\n" << usage_of(item) << "\n" << markdown(sentence(item.description)) << "\n";
  std::vector<std::string> notes;
  if (item.required && !item.names.empty()) notes.push_back("Required.");
  if (!item.choices.empty()) {
    std::string list;
    for (const auto& choice : item.choices) list += (list.empty() ? "" : ", ") + bold(choice);
    notes.push_back("One of " + list + ".");
  }
  if (!item.default_value.empty()) notes.push_back("Default: " + bold(item.default_value) + ".");
  if (item.repeatable && !item.names.empty()) notes.push_back("May be given more than once.");
  for (const auto& other : item.excludes) notes.push_back("Not together with " + bold(other) + ".");
  for (const auto& note : notes) out << note << "\n";
}

// "zqtools flash -f FIRMWARE -i HOST [OPTIONS]"
std::string synopsis(const Command& command) {
  std::string line = bold("zqtools") + " " + bold(command.name);
  for (const auto& option : command.options)
    if (option.required) line += " " + bold(option.names.front()) + " " + italic(option.value);
  line += " [" + italic("OPTIONS") + "]";
  for (const auto& positional : command.positionals) {
    const std::string word = italic(positional.value) + (positional.repeatable ? "\\&..." : "");
    line += " " + (positional.required ? word : "[" + word + "]");
  }
  return line;
}

// ---- README -------------------------------------------------------------------------------

struct Section {
  std::vector<std::string> paragraphs;         // text before the table
  std::vector<std::string> heading;            // the table's heading row
  std::vector<std::vector<std::string>> rows;  // the table's other rows
};

std::vector<std::string> cells_of(const std::string& line) {
  // "| a | b \| c |": cells split at bars that are not escaped.
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (line[i] == '|') {
      cells.push_back(trim(cell));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return cells;
}

// The paragraphs and the first table under a heading of the README.
Section readme_section(const std::vector<std::string>& lines, const std::string& heading) {
  auto at = std::find(lines.begin(), lines.end(), heading);
  if (at == lines.end()) throw std::runtime_error("the README has no heading \"" + heading + "\"");
  Section section;
  std::string paragraph;
  bool table = false;
  for (++at; at != lines.end() && !at->starts_with("#"); ++at) {
    if (at->starts_with("|")) {
      if (!table)
        section.heading = cells_of(*at);
      else if (at->find("---") == std::string::npos)
        section.rows.push_back(cells_of(*at));
      table = true;
      continue;
    }
    if (table) break;
    if (trim(*at).empty()) {
      if (!paragraph.empty()) section.paragraphs.push_back(paragraph);
      paragraph.clear();
    } else {
      paragraph += (paragraph.empty() ? "" : " ") + trim(*at);
    }
  }
  if (section.rows.empty()) throw std::runtime_error("the README's \"" + heading + "\" has no table");
  return section;
}

// The variables a settings row names: "`ZQ_TFTP_TIMEOUT_MS`, `ZQ_TFTP_RESENDS`".
std::vector<std::string> variables_of(const std::string& cell) {
  std::vector<std::string> names;
  const auto parts = split(cell + " ", '`');
  for (std::size_t i = 1; i < parts.size(); i += 2) names.push_back(parts[i]);
  return names;
}

// The setting names in a help text: ZQ_VERIFY_TIMEOUT_S, ZQTOOLS_HOME.
void add_variables(const std::string& text, std::set<std::string>& names) {
  for (std::size_t at = text.find("ZQ"); at != std::string::npos; at = text.find("ZQ", at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    std::size_t end = at;
    while (end < text.size() && (std::isupper(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    const std::string name = text.substr(at, end - at);
    if (name.find('_') != std::string::npos && name.back() != '_') names.insert(name);
  }
}

// Every variable the program reads has a row, and every row names a variable it reads: those of
// the settings list, and those that an option's help names (the check after a flash reads its own).
bool settings_match(const Section& settings, const std::vector<Command>& commands) {
  std::set<std::string> documented;
  for (const auto& row : settings.rows)
    for (const auto& name : variables_of(row.at(0))) documented.insert(name);
  std::set<std::string> read;
  for (const auto& setting : quorixlib::settings::all()) read.insert(std::string(setting.name));
  for (const auto& command : commands)
    for (const auto* items : {&command.positionals, &command.options})
      for (const auto& item : *items) add_variables(item.description, read);
  bool ok = true;
  for (const auto& name : read)
    if (!documented.contains(name)) {
      std::cerr << "zqtools_docs: the README's settings table lacks " << name << std::endl;
      ok = false;
    }
  for (const auto& name : documented)
    if (!read.contains(name)) {
      std::cerr << "zqtools_docs: the README's settings table names " << name << ", which the program does not read"
                << std::endl;
      ok = false;
    }
  return ok;
}

void write_manual(std::ostream& out, const Command& top, const std::vector<Command>& commands,
                  const std::string& version, const Section& settings, const Section& files) {
  std::string name_line = trim(top.description);
  if (!name_line.empty() && name_line.back() == '.') name_line.pop_back();
  if (!name_line.empty()) name_line[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name_line[0])));
  out << ".\\\" Generated at build time from the command line's definition and the README; do not edit.\n"
      << ".TH ZQTOOLS 1 \"\" \"" << zqtools::APPNAME << " " << version << "\" \"User Commands\"\n"
      << ".SH NAME\nzqtools \\- " << roff(name_line) << "\n";

  out << ".SH SYNOPSIS\n" << bold("zqtools");
  std::set<std::string> shown;
  for (const auto& option : top.options) {
    if (shown.contains(option.names.back())) continue;
    std::string choice = bold(option.names.front());
    for (const auto& other : option.excludes) {
      for (const auto& partner : top.options)
        if (partner.names.back() == other) choice += " | " + bold(partner.names.front());
      shown.insert(other);
    }
    out << " [" << choice << "]";
  }
  out << " " << italic("COMMAND") << " [" << italic("OPTIONS") << "]\n.br\n" << bold("zqtools") << "\n";

  out << ".SH DESCRIPTION\n"
      << markdown(sentence(top.description)) << "\n"
      << ".PP\nWith a command, " << bold("zqtools") << " runs it and ends. Without any argument it opens its "
      << "window: device discovery beside the flasher. The window needs a display.\n"
      << ".PP\nEach command also has its own help: " << bold("zqtools") << " " << italic("COMMAND") << " "
      << bold("--help") << ".\n";

  out << ".SH OPTIONS\nThese options come before the command.\n";
  for (const auto& option : top.options) write_item(out, option);

  out << ".SH COMMANDS\n";
  for (const auto& command : commands) {
    out << ".SS \"" << command.name << "\"\n" << synopsis(command) << "\n.PP\n"
        << markdown(sentence(command.description)) << "\n";
    for (const auto& positional : command.positionals) write_item(out, positional);
    for (const auto& option : command.options) write_item(out, option);
  }

  out << ".SH \"EXIT STATUS\"\n"
      << ".TP\n0\nThe command succeeded.\n"
      << ".TP\n1\nThe command failed; standard error says why.\n"
      << ".TP\n2\nA usage error, such as an unknown command or option or a bad option value; nothing was done.\n";

  out << ".SH ENVIRONMENT\n";
  for (const auto& paragraph : settings.paragraphs) out << ".PP\n" << markdown(paragraph) << "\n";
  for (const auto& row : settings.rows) {
    std::string names;
    for (const auto& variable : variables_of(row.at(0))) names += (names.empty() ? "" : ", ") + bold(variable);
    out << ".TP\n" << names << "\n" << markdown(sentence(row.at(2))) << "\nDefault: " << markdown(row.at(1)) << ".\n";
  }

  out << ".SH FILES\nWhere files go:\n";
  for (const auto& paragraph : files.paragraphs) out << ".PP\n" << markdown(paragraph) << "\n";
  for (const auto& row : files.rows) {
    out << ".TP\n" << markdown(row.at(0)) << "\n";
    for (std::size_t i = 1; i < row.size() && i < files.heading.size(); ++i)
      out << (i > 1 ? ".br\n" : "") << markdown(files.heading[i]) << ": " << markdown(row[i]) << "\n";
  }
}

// ---- bash completion ----------------------------------------------------------------------

std::string quoted(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return "'" + text + "'";
}

void write_completion(std::ostream& out, const Command& top, const std::vector<Command>& commands) {
  std::vector<std::string> names;
  for (const auto& command : commands) names.push_back(command.name);
  out << "# bash completion for zqtools(1): commands, options and their choices.\n"
      << "# Generated at build time from the command line's definition; do not edit.\n\n"
      << "_zqtools_commands=" << quoted(names) << "\n\n";

  std::vector<const Command*> all{&top};
  for (const auto& command : commands) all.push_back(&command);
  out << "# The options of a command ('' is the program itself, before the command).\n"
      << "_zqtools_options() {\n  case $1 in\n";
  for (const auto* command : all) {
    std::vector<std::string> words;
    for (const auto& option : command->options) words.insert(words.end(), option.names.begin(), option.names.end());
    out << "    '" << command->name << "') echo " << quoted(words) << " ;;\n";
  }
  out << "  esac\n}\n\n";

  out << "# Succeeds for an option of the command that takes a value.\n"
      << "_zqtools_takes_value() {\n  case \"$1 $2\" in\n";
  std::vector<std::string> valued;
  for (const auto* command : all)
    for (const auto& option : command->options)
      if (!option.value.empty())
        for (const auto& name : option.names) valued.push_back("'" + command->name + " " + name + "'");
  if (!valued.empty()) {
    std::string pattern;
    for (const auto& word : valued) pattern += (pattern.empty() ? "" : "|") + word;
    out << "    " << pattern << ") return 0 ;;\n";
  }
  out << "  esac\n  return 1\n}\n\n";

  out << "# The choices of an option, or of the command's Nth argument (#N).\n"
      << "_zqtools_choices() {\n  case \"$1 $2\" in\n";
  for (const auto* command : all) {
    for (const auto& option : command->options) {
      if (option.choices.empty()) continue;
      std::string pattern;
      for (const auto& name : option.names)
        pattern += (pattern.empty() ? "" : "|") + ("'" + command->name + " " + name + "'");
      out << "    " << pattern << ") echo " << quoted(option.choices) << " ;;\n";
    }
    for (std::size_t i = 0; i < command->positionals.size(); ++i)
      if (!command->positionals[i].choices.empty())
        out << "    '" << command->name << " #" << i + 1 << "') echo " << quoted(command->positionals[i].choices)
            << " ;;\n";
  }
  out << "  esac\n}\n\n";

  out << R"(_zqtools() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local command='' word option='' i position=1 value=0 choices
  COMPREPLY=()
  # Which command, which of its arguments, or which option's value the cursor is on.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((value)); then
      # "--schema=http" reaches here as three words: --schema, = and http.
      [[ $word == = ]] || value=0
      continue
    fi
    if [[ $word == -* ]]; then
      option=$word
      _zqtools_takes_value "$command" "$word" && value=1
    elif [[ -z $command ]]; then
      command=$word
    else
      position=$((position + 1))
    fi
  done
  [[ $cur == = ]] && cur=''
  if ((value)); then
    choices=$(_zqtools_choices "$command" "$option")
  elif [[ $cur == -* ]]; then
    choices=$(_zqtools_options "$command")
  elif [[ -z $command ]]; then
    choices=$_zqtools_commands
  else
    choices=$(_zqtools_choices "$command" "#$position")
  fi
  # A value without choices (a file, a host, a number) falls back to file names.
  [[ -n $choices ]] || return 0
  compopt +o default 2>/dev/null
  COMPREPLY=($(compgen -W "$choices" -- "$cur"))
}
complete -o default -F _zqtools zqtools
)";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App generator{"Writes the manual page and the bash completion of zqtools."};
  std::string readme, version, manual, completion;
  generator.add_option("--readme", readme, "The README (settings and files tables)")->required();
  generator.add_option("--version", version, "The project's version")->required();
  generator.add_option("--man", manual, "Manual page to write")->required();
  generator.add_option("--completion", completion, "Bash completion to write")->required();
  CLI11_PARSE(generator, argc, argv);

  if (version != zqtools::APP_VERSION) {
    std::cerr << "zqtools_docs: the program's version is " << zqtools::APP_VERSION << ", the project's " << version
              << "; make them the same" << std::endl;
    return 1;
  }
  // Defaults shown in the help come from settings (the login): show the built-in ones.
  for (const auto& setting : quorixlib::settings::all()) ::unsetenv(std::string(setting.name).c_str());

  try {
    std::ifstream in(readme);
    if (!in) throw std::runtime_error("cannot read " + readme);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const Section settings = readme_section(lines, "### Settings (environment)");
    const Section files = readme_section(lines, "### Where files go");

    int status = 0;
    const auto app = zqtools::make_app(status);
    const Command top = command_of(*app, true);
    std::vector<Command> commands;
    for (const auto* sub : app->get_subcommands({}))
      if (!sub->get_group().empty()) commands.push_back(command_of(*sub, false));
    if (!settings_match(settings, commands)) return 1;

    std::ofstream man(manual);
    write_manual(man, top, commands, version, settings, files);
    std::ofstream bash(completion);
    write_completion(bash, top, commands);
    if (!man.flush() || !bash.flush()) throw std::runtime_error("cannot write " + manual + " or " + completion);
  } catch (const std::exception& error) {
    std::cerr << "zqtools_docs: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
