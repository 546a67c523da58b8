// Machine identity on Linux: the systemd / D-Bus machine id.
#include "credentials/machine_id.hpp"

namespace kmcp::credentials {

std::string getWindowsMachineID() {
  return identityFromFiles({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

}  // namespace kmcp::credentials
