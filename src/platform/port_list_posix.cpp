// Serial ports from sysfs: every tty under /sys/class/tty that has a device
// behind it and a node in /dev. USB adapters are described by the USB
// device's ids and strings and their /dev/serial/by-id/ link; other ports
// count as built-in UARTs, and of those only ones whose driver found a UART
// (8250-style ttyS ports report type 0 when nothing is there).
#include "port_list_posix.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, trailing blanks dropped and control
// bytes shown as '?'; "" when it is missing.
std::string ReadAttribute(const fs::path& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) {
        return "";
    }
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') {
        line.pop_back();
    }
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < ' ') {
            c = '?';
        }
    }
    return line;
}

bool IsInside(const fs::path& path, const fs::path& folder) {
    auto mismatch = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return mismatch.first == folder.end();
}

// The USB device (the folder with idVendor and idProduct) that a tty's
// device belongs to: the device itself or one of its parents within sysfs.
// Empty when the port is not on USB.
fs::path FindUsbDevice(fs::path device, const fs::path& sysfs) {
    std::error_code error;
    for (; IsInside(device, sysfs) && device != sysfs; device = device.parent_path()) {
        if (fs::exists(device / "idVendor", error) && fs::exists(device / "idProduct", error)) {
            return device;
        }
    }
    return {};
}

// The /dev/serial/by-id/ link that points at /dev/<tty>, or "".
std::string FindByIdName(const fs::path& root, const std::string& tty) {
    std::error_code error;
    std::string found;
    for (const fs::directory_entry& link :
         fs::directory_iterator(root / "dev/serial/by-id", error)) {
        std::error_code linkError;
        fs::path target = fs::read_symlink(link.path(), linkError);
        if (!linkError && target.filename() == tty) {
            std::string name = "/dev/serial/by-id/" + link.path().filename().string();
            if (found.empty() || name < found) {
                found = name; // the same choice on every run
            }
        }
    }
    return found;
}

void Append(std::string* description, const std::string& part) {
    if (part.empty()) {
        return;
    }
    if (!description->empty()) {
        *description += ", ";
    }
    *description += part;
}

std::string DescribeUsbPort(const fs::path& root, const fs::path& usb, const std::string& tty) {
    std::string description =
        "USB " + ReadAttribute(usb / "idVendor") + ":" + ReadAttribute(usb / "idProduct");
    Append(&description, ReadAttribute(usb / "manufacturer"));
    Append(&description, ReadAttribute(usb / "product"));
    std::string serial = ReadAttribute(usb / "serial");
    if (!serial.empty()) {
        Append(&description, "serial " + serial);
    }
    Append(&description, FindByIdName(root, tty));
    return description;
}

// The UART type that 8250-style drivers report in "type" (the kernel's
// PORT_* numbers), for the common ones.
const char* UartTypeName(const std::string& type) {
    static const char* const NAMES[] = {nullptr,  "8250",  "16450",   "16550", "16550A",
                                        "Cirrus", "16650", "16650V2", "16750", "Startech",
                                        "16C950", "16654", "16850"};
    for (size_t i = 1; i < sizeof NAMES / sizeof NAMES[0]; ++i) {
        if (type == std::to_string(i)) {
            return NAMES[i];
        }
    }
    return nullptr;
}

// "built-in UART" and its UART type, or else the driver of the nearest
// device above the port that has one (newer kernels put generic serial-base
// port and controller devices in between).
std::string DescribeBuiltInPort(const fs::path& tty, fs::path device, const fs::path& sysfs) {
    const char* typeName = UartTypeName(ReadAttribute(tty / "type"));
    if (typeName != nullptr) {
        return std::string("built-in UART (") + typeName + ")";
    }
    for (; IsInside(device, sysfs) && device != sysfs; device = device.parent_path()) {
        std::error_code error;
        fs::path subsystem = fs::read_symlink(device / "subsystem", error);
        fs::path driver = fs::read_symlink(device / "driver", error);
        if (!error && subsystem.filename() != "serial-base") {
            return "built-in UART (" + driver.filename().string() + ")";
        }
    }
    return "built-in UART";
}

bool Store(PortListEntry* entry, const std::string& name, const std::string& description) {
    if (name.size() >= sizeof entry->name) {
        return false;
    }
    std::snprintf(entry->name, sizeof entry->name, "%s", name.c_str());
    std::snprintf(entry->description, sizeof entry->description, "%s", description.c_str());
    return true;
}

} // namespace

int ListSerialPortsUnder(const char* root, PortListEntry* entries, int capacity) {
    const fs::path rootFolder = root[0] == '\0' ? fs::path("/") : fs::path(root);
    std::error_code error;
    const fs::path sysfs = fs::weakly_canonical(rootFolder / "sys", error);
    int count = 0;
    for (const fs::directory_entry& tty :
         fs::directory_iterator(rootFolder / "sys/class/tty", error)) {
        if (count == capacity) {
            break;
        }
        const std::string name = tty.path().filename().string();
        std::error_code entryError;
        // Virtual terminals, pseudo-terminals and the console have no
        // device behind them.
        fs::path device = fs::canonical(tty.path() / "device", entryError);
        if (entryError || !fs::exists(rootFolder / "dev" / name, entryError)) {
            continue;
        }
        std::string description;
        fs::path usb = FindUsbDevice(device, sysfs);
        if (!usb.empty()) {
            description = DescribeUsbPort(rootFolder, usb, name);
        } else {
            if (ReadAttribute(tty.path() / "type") == "0") {
                continue; // a placeholder: no UART at this address
            }
            description = DescribeBuiltInPort(tty.path(), device, sysfs);
        }
        if (Store(&entries[count], "/dev/" + name, description)) {
            ++count;
        }
    }
    SortPortsByName(entries, count);
    return count;
}

int ListSerialPorts(PortListEntry* entries, int capacity) {
    return ListSerialPortsUnder("", entries, capacity);
}
