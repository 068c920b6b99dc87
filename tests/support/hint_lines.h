// The hint lines that follow a failure message, as the tests expect them.
#pragma once

constexpr char HINT_PORT_KEY_MISSING[] =
    "hint: Config.ini has no Port key in its [Com] section, so the port name dummy was used: add a "
    "line such as Port=COM3 or Port=/dev/ttyUSB0 under [Com]\r\n";
constexpr char HINT_BAUD_KEY_MISSING[] =
    "hint: Config.ini has no Baud value in its [Com] section, so the baud rate -1 was used: add a "
    "line such as Baud=115200 under [Com]\r\n";
constexpr char HINT_FILE_KEY_MISSING[] =
    "hint: Config.ini has no fileName key in its [FileName] section, so the file name dummy was "
    "used: add a line such as fileName=firmware.bin under [FileName]\r\n";
constexpr char HINT_NO_SUCH_PORT[] =
    "hint: there is no such port: ysend --list shows the serial ports of this computer\r\n";
constexpr char HINT_NO_PERMISSION[] =
    "hint: no permission to open the port: on Linux, add your user to the dialout group (sudo "
    "usermod -aG dialout $USER) and log in again\r\n";
constexpr char HINT_PORT_HELD[] = "hint: another program holds the port (a terminal, another "
                                  "ysend, ModemManager): close it and try again\r\n";
constexpr char HINT_LINE_SETTINGS_REFUSED[] =
    "hint: the adapter refused this baud rate or these line settings (8 data bits, no parity, 1 "
    "stop bit): give a baud rate that it and the device support, such as 115200\r\n";
constexpr char HINT_NO_FIRST_REQUEST[] =
    "hint: the device never asked for the file: put its bootloader into YMODEM receive mode "
    "(U-Boot: loady) and check the port and the baud rate, then run ysend again\r\n";
constexpr char HINT_HOST_UNKNOWN[] =
    "hint: the host name does not resolve: check its spelling and the "
    "network, or give the host's address\r\n";
constexpr char HINT_CONNECTION_REFUSED[] =
    "hint: nothing accepts connections on that TCP port: check the port number and that the server "
    "(ser2net) runs on that host\r\n";
constexpr char HINT_SERVER_CLOSED[] =
    "hint: the server closed the connection at once: another client may have the port, or the "
    "server cannot open its serial device\r\n";
constexpr char HINT_NO_FIRST_REQUEST_AFTER_OUTPUT[] =
    "hint: the device wrote but never asked for the file: its output above may say why; put its "
    "bootloader into YMODEM receive mode (U-Boot: loady) and check the baud rate, then run ysend "
    "again\r\n";
constexpr char HINT_NO_RFC2217[] =
    "hint: the server did not take the line settings as an RFC 2217 server does: check that the "
    "port speaks telnet with RFC 2217 (ser2net: accepter telnet(rfc2217),tcp,PORT), or name a raw "
    "TCP port with tcp://\r\n";
constexpr char HINT_NO_XMODEM_REQUEST[] =
    "hint: the device never asked for the file: put its loader into XMODEM receive mode (U-Boot: "
    "loadx; a boot ROM: its UART boot mode) and check the port and the baud rate, then run ysend "
    "again\r\n";
constexpr char HINT_ASKED_ONLY_WITH_NAK[] =
    "hint: the device asked only with NAK: it seems to want XMODEM with a checksum (such as "
    "lrzsz's rx); send with --protocol xmodem\r\n";
constexpr char HINT_NO_END_REQUEST[] =
    "hint: an XMODEM receiver (U-Boot: loadx) takes the file and asks for nothing more: send to it "
    "with --protocol xmodem, or xmodem-1k\r\n";
constexpr char HINT_END_OF_FILE_UNANSWERED[] =
    "hint: check the file on the receiver: its size and CRC-32 are on the \"Sending\" line; a "
    "receiver that exits as it stores the file may leave its last answer unsent\r\n";
