#include "host_port_names.h"

PortNameRules HostPortNameRules() {
    return PORT_NAMES_WINDOWS;
}
