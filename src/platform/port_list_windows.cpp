// Serial ports from the registry: HARDWARE\DEVICEMAP\SERIALCOMM holds one
// value a port, its data the COM name. The device's friendly name ("USB
// Serial Port (COM3)") and instance id come from SetupAPI, a part of every
// Windows, by the PortName of each present device.
#include "port_list.h"

#include <cstdio>
#include <cstring>

#include "platform.h"
#include <setupapi.h>

namespace {

// The friendly name and instance id of the present device whose PortName
// is comName, joined by ", "; false when no device claims the name.
bool DescribeDevice(const char* comName, char* description, size_t size) {
    HDEVINFO devices =
        SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool found = false;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    for (DWORD index = 0; !found && SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        char portName[64] = "";
        DWORD type = 0;
        DWORD length = sizeof portName - 1;
        LONG status = RegQueryValueExA(key, "PortName", nullptr, &type,
                                       reinterpret_cast<BYTE*>(portName), &length);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS || type != REG_SZ || _stricmp(portName, comName) != 0) {
            continue;
        }
        found = true;
        char friendlyName[256] = "";
        SetupDiGetDeviceRegistryPropertyA(devices, &device, SPDRP_FRIENDLYNAME, nullptr,
                                          reinterpret_cast<BYTE*>(friendlyName),
                                          sizeof friendlyName - 1, nullptr);
        char instanceId[256] = "";
        SetupDiGetDeviceInstanceIdA(devices, &device, instanceId, sizeof instanceId, nullptr);
        std::snprintf(description, size, "%s%s%s", friendlyName,
                      friendlyName[0] != '\0' && instanceId[0] != '\0' ? ", " : "", instanceId);
    }
    SetupDiDestroyDeviceInfoList(devices);
    return found && description[0] != '\0';
}

} // namespace

int ListSerialPorts(PortListEntry* entries, int capacity) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return 0; // no serial port has ever been there
    }
    int count = 0;
    for (DWORD index = 0; count < capacity; ++index) {
        char deviceName[256];
        DWORD deviceNameLength = sizeof deviceName;
        char comName[PORT_LIST_NAME_SIZE];
        DWORD comNameLength = sizeof comName - 1;
        DWORD type = 0;
        LONG status = RegEnumValueA(key, index, deviceName, &deviceNameLength, nullptr, &type,
                                    reinterpret_cast<BYTE*>(comName), &comNameLength);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status != ERROR_SUCCESS || type != REG_SZ) {
            continue; // too long for us, or not a name
        }
        comName[comNameLength] = '\0';
        PortListEntry* entry = &entries[count];
        std::snprintf(entry->name, sizeof entry->name, "%s", comName);
        if (!DescribeDevice(comName, entry->description, sizeof entry->description)) {
            // The kernel's device name (\Device\Serial0) is all there is.
            std::snprintf(entry->description, sizeof entry->description, "%s", deviceName);
        }
        ++count;
    }
    RegCloseKey(key);
    SortPortsByName(entries, count);
    return count;
}
