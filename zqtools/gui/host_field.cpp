/*
 * Turns a Host field or discovery-list text into an Address, or into a message that names where
 * the text came from when it cannot be parsed or holds no host.
 */
#include "gui/host_field.hpp"

namespace zqtools::gui {

std::optional<QString> address_problem(const QString& text, Address& address, AddressSource source) {
  const bool listed = source == AddressSource::discovery_list;
  // `address` is written only when parsing succeeds; after an AddressError it keeps what the
  // caller passed in.
  try {
    address = parse_address(text.toStdString());
  } catch (const AddressError& error) {
    if (listed)
      return QStringLiteral("The address \"%1\" in the discovery list cannot be read: %2")
          .arg(text, QString::fromUtf8(error.what()));
    return QStringLiteral("The Host field cannot be read as an address: %1").arg(QString::fromUtf8(error.what()));
  }
  if (!address.host || address.host->empty()) {
    if (listed)
      return QStringLiteral("The address \"%1\" in the discovery list holds no host name or IP address.").arg(text);
    return QStringLiteral("The Host field holds no host name or IP address.");
  }
  return std::nullopt;
}

}  // namespace zqtools::gui
