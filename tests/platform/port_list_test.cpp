// The POSIX port listing over a sysfs and /dev tree made here, laid out as
// Linux lays them out: class entries whose "device" links point into
// /sys/devices, USB attributes on the USB device above the interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "port_list_posix.h"

namespace {

namespace fs = std::filesystem;

class PortListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ysend-ports-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "sys/class/tty");
        fs::create_directories(root / "dev/serial/by-id");
    }
    void TearDown() override { fs::remove_all(root); }

    void Write(const fs::path& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text << "\n";
    }

    // A device folder under /sys/devices.
    fs::path Device(const std::string& relative) {
        fs::path path = root / "sys/devices" / relative;
        fs::create_directories(path);
        return path;
    }

    // /sys/class/tty/<name>, its "device" link (relative, as sysfs has it)
    // to the given device folder unless it is empty, and /dev/<name> when
    // withNode.
    void Tty(const std::string& name, const fs::path& device, bool withNode = true) {
        fs::path entry = root / "sys/class/tty" / name;
        fs::create_directories(entry);
        if (!device.empty()) {
            fs::create_directory_symlink(fs::relative(device, entry), entry / "device");
        }
        if (withNode) {
            std::ofstream(root / "dev" / name).close();
        }
    }

    void UsbIds(const fs::path& usb, const char* vendor, const char* product,
                const char* manufacturer, const char* productName, const char* serial) {
        std::ofstream(usb / "idVendor") << vendor << "\n";
        std::ofstream(usb / "idProduct") << product << "\n";
        if (manufacturer != nullptr) {
            std::ofstream(usb / "manufacturer") << manufacturer << "\n";
        }
        if (productName != nullptr) {
            std::ofstream(usb / "product") << productName << "\n";
        }
        if (serial != nullptr) {
            std::ofstream(usb / "serial") << serial << "\n";
        }
    }

    std::vector<std::string> List(int capacity = PORT_LIST_CAPACITY) {
        entries.assign(PORT_LIST_CAPACITY, PortListEntry());
        int count = ListSerialPortsUnder(root.c_str(), entries.data(), capacity);
        std::vector<std::string> lines;
        for (int i = 0; i < count; ++i) {
            lines.push_back(std::string(entries[i].name) + " | " + entries[i].description);
        }
        return lines;
    }

    fs::path root;
    std::vector<PortListEntry> entries;
};

TEST_F(PortListTest, UsbAdaptersAndRealUartsWithWhatIdentifiesThem) {
    // An FTDI adapter: ttyUSB0 is a usb-serial port below the interface.
    fs::path ftdi = Device("pci0000:00/0000:00:14.0/usb1/1-2");
    UsbIds(ftdi, "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
    Tty("ttyUSB0", Device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0"));
    fs::create_symlink("../../ttyUSB0",
                       root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

    // A CDC-ACM board: the tty's device is the interface itself.
    fs::path pico = Device("pci0000:00/0000:00:14.0/usb1/1-3");
    UsbIds(pico, "2e8a", "000a", "Raspberry Pi", "Pico", "E6605838");
    Tty("ttyACM0", Device("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0"));
    fs::create_symlink("../../ttyACM0",
                       root / "dev/serial/by-id/usb-Raspberry_Pi_Pico_E6605838-if00");

    // Adapters with ids only and no by-id link; numbers sort as numbers.
    fs::path cheap = Device("pci0000:00/0000:00:14.0/usb1/1-4");
    UsbIds(cheap, "1a86", "7523", nullptr, nullptr, nullptr);
    Tty("ttyUSB10", Device("pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/ttyUSB10"));
    fs::path cheap2 = Device("pci0000:00/0000:00:14.0/usb1/1-5");
    UsbIds(cheap2, "1a86", "7523", nullptr, "USB Serial", nullptr);
    Tty("ttyUSB2", Device("pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/ttyUSB2"));

    // A PC's COM1 with a 16550A behind it, and the 8250 driver's
    // placeholders, which report type 0.
    Tty("ttyS0", Device("pnp0/00:01"));
    Write("sys/class/tty/ttyS0/type", "4");
    fs::path placeholders = Device("platform/serial8250");
    for (const char* name : {"ttyS1", "ttyS2", "ttyS3", "ttyS10"}) {
        Tty(name, placeholders);
        Write(std::string("sys/class/tty/") + name + "/type", "0");
    }

    // A board's UART without a type attribute, named by its driver.
    fs::path pl011 = Device("platform/fe201000.serial");
    fs::create_directories(root / "sys/bus/amba/drivers/uart-pl011");
    fs::create_directory_symlink(fs::relative(root / "sys/bus/amba/drivers/uart-pl011", pl011),
                                 pl011 / "driver");
    Tty("ttyAMA0", pl011);

    // Left out: virtual terminals and the pty multiplexer (no device), and
    // a port whose /dev node is missing.
    Tty("tty0", {});
    Tty("ptmx", {});
    fs::path gone = Device("pci0000:00/0000:00:14.0/usb1/1-6");
    UsbIds(gone, "0403", "6015", "FTDI", "FT231X", "X1");
    Tty("ttyUSB3", Device("pci0000:00/0000:00:14.0/usb1/1-6/1-6:1.0/ttyUSB3"), false);

    const std::vector<std::string> expected = {
        "/dev/ttyACM0 | USB 2e8a:000a, Raspberry Pi, Pico, serial E6605838, "
        "/dev/serial/by-id/usb-Raspberry_Pi_Pico_E6605838-if00",
        "/dev/ttyAMA0 | built-in UART (uart-pl011)",
        "/dev/ttyS0 | built-in UART (16550A)",
        "/dev/ttyUSB0 | USB 0403:6001, FTDI, FT232R USB UART, serial A50285BI, "
        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
        "/dev/ttyUSB2 | USB 1a86:7523, USB Serial",
        "/dev/ttyUSB10 | USB 1a86:7523",
    };
    EXPECT_EQ(List(), expected);
    // A full list stops at its capacity.
    EXPECT_EQ(List(2).size(), 2u);
}

TEST_F(PortListTest, NoPortsAndNoSysfsGiveAnEmptyList) {
    Tty("tty0", {});
    EXPECT_TRUE(List().empty());
    fs::remove_all(root / "sys");
    fs::remove_all(root / "dev");
    EXPECT_TRUE(List().empty());
}

TEST(PortListSort, NumbersInNamesSortAsNumbers) {
    std::vector<PortListEntry> entries(5);
    const char* names[] = {"COM10", "COM2", "COM1", "COM02x", "COM"};
    for (size_t i = 0; i < entries.size(); ++i) {
        std::snprintf(entries[i].name, sizeof entries[i].name, "%s", names[i]);
    }
    SortPortsByName(entries.data(), static_cast<int>(entries.size()));
    std::vector<std::string> sorted;
    for (const PortListEntry& entry : entries) {
        sorted.push_back(entry.name);
    }
    EXPECT_EQ(sorted, (std::vector<std::string>{"COM", "COM1", "COM2", "COM02x", "COM10"}));
}

} // namespace
