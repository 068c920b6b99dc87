// Which naming rules a port name that the user typed follows on this host.
#pragma once

enum PortNameRules {
    PORT_NAMES_WINDOWS, // COM names: com3 -> COM3, 12 -> \\.\COM12, dummy -> COMDUMMY
    PORT_NAMES_POSIX,   // device paths, and COM<n> for /dev/ttyS<n-1>
};

PortNameRules HostPortNameRules();
