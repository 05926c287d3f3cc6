#include "gui/host_field.hpp"

namespace zqtools::gui {

std::optional<QString> address_problem(const QString& text, Address& address) {
  try {
    address = parse_address(text.toStdString());
  } catch (const AddressError& error) {
    return QStringLiteral("The Host field cannot be read as an address: %1").arg(QString::fromUtf8(error.what()));
  }
  if (!address.host || address.host->empty())
    return QStringLiteral("The Host field holds no host name or IP address.");
  return std::nullopt;
}

}  // namespace zqtools::gui
