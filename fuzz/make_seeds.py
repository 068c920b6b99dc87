#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds follow the input layouts described at the top of each target:
settings files of the kinds the settings tests use, with requests for
their keys, receiver scripts for cooperative and faulty receivers, and
telnet servers that negotiate, answer, refuse and misbehave, command lines
as the documentation writes them, with a device's output to watch, and
Kermit packets and data fields."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

FILES = {
    "program": b"[Com]\r\nPort=COM3\r\nBaud=115200\r\n[FileName]\r\nfileName=xxx.bin\r\n",
    "spacing": b'; settings\n[com]\r\n  PORT : "COM1" ; main\r\n\r\nBaud = 0x1C200\n# end\n',
    "brackets": b"[ Com ]\nPort=1\n[Com] ; [x]\n[Com]\nPORT = COM3 ; main port\n"
                b"fileName=C:\\fw\\a.bin\n",
    "quotes": b'[s]\nv = "a;b#c \\"q\\" ""x"""\nw="open;x\nz=abc "def"\ne=\n',
    "long": b"[Com]\r\n; " + b"x" * 700 + b"\r\nPort=" + b"v" * 600 + b"\r\nBaud=9600",
    "nul": b"[Com]\r\nPo\0rt=COM1\r\nPort=CO\0M2\r\n[FileName]\r\nfileName=a\0b\r\n",
    "numbers": b"[Com]\nBaud=115200bps\nHex=0X1c200\nBig=99999999999\nNeg=-2147483649\nText=abc\n",
    "no-line-end": b"[Com]\r\nBaud=9600",
    "lf-only": b"[Com]\nBaud=9600\n\n; files\n[FileName]\nfileName=a.bin\n",
    "empty": b"",
    "bom": b"\xef\xbb\xbf[Com]\r\nPort=COM3\r\n[FileName]\r\nfileName=a.bin\r\n",
    "utf-16": "[Com]\r\nPort=COM3\r\n".encode("utf-16"),
}

LOOKUPS = [
    ("program", 128, 0, b"Com", b"Port"),
    ("program", 128, 0, b"FileName", b"fileName"),
    ("spacing", 64, 0, b"Com", b"Baud"),
    ("brackets", 2, 0, b"Com", b"Port"),
    ("quotes", 600, 1, b"", b""),
    ("quotes", 5, 3, b"", b""),
    ("long", 128, 0, b"Com", b"Port"),
    ("nul", 16, 0, b"Com", b"Port"),
    ("numbers", 64, 5, b"", b""),
    ("empty", 1, 0, b"Com", b"Port"),
    ("bom", 128, 0, b"Com", b"Port"),
    ("utf-16", 128, 0, b"Com", b"Port"),
]

UPDATES = [
    ("program", 0, 0, b"Com", b"Port", b"COM10"),
    ("program", 0, 0, b"Com", b"Port", b"COM4"),
    ("program", 0, 0, b"Extra", b"Key", b"a;b"),
    ("spacing", 0, 0, b"Com", b"Port", b"COM1"),
    ("spacing", 0, 0, b"Com", b"Baud", b"x "),
    ("lf-only", 0, 0, b"Com", b"Port", b'say "hi"'),
    ("no-line-end", 0, 0, b"Com", b"Port", b"COM3"),
    ("long", 0, 0, b"Com", b"Port", b"short"),
    ("nul", 6, 1, b"", b"", b"v"),
    ("quotes", 6, 2, b"", b"", b""),
    ("empty", 0, 0, b"FileName", b"fileName", b"fw.bin"),
    ("empty", 1, 0, b"Com", b"Port", b"COM1"),
    ("bom", 0, 0, b"Com", b"Port", b"COM10"),
    ("bom", 0, 0, b"Com", b"Port", b"COM4"),
    ("bom", 0, 0, b"Extra", b"Key", b"x"),
    ("utf-16", 0, 0, b"Com", b"Port", b"COM10"),
]

SOH_ACK, NAK, CAN, C = b"\x06", b"\x15", b"\x18", b"C"
TIMEOUT = b"\xff"


def data_blocks(size):
    long_blocks = size // 1024
    return long_blocks + (size - long_blocks * 1024 + 127) // 128


def file_part(size, first_eot=NAK, block_answers=None):
    """What a YMODEM receiver answers to one file after asking for it: the
    header's ACK and 'C', every block accepted but block_answers, the EOTs
    and the 'C' for the next block 0."""
    answers = [SOH_ACK] * data_blocks(size)
    for number, answer in (block_answers or {}).items():
        answers[number - 1] = answer
    tail = (NAK + SOH_ACK + C) if first_eot == NAK else (SOH_ACK + C)
    return SOH_ACK + C + b"".join(answers) + tail


def script(size, first_eot=NAK, block_answers=None):
    """A receiver that asks, accepts the header and every block, and ends
    the batch; block_answers replaces the answers to chosen blocks."""
    return TIMEOUT + C + file_part(size, first_eot, block_answers) + SOH_ACK


def xmodem_script(size, request=C, long_blocks=True):
    """An XMODEM receiver: its first request, an ACK for every block and
    the EOT."""
    blocks = data_blocks(size) if long_blocks else (size + 127) // 128
    return TIMEOUT + request + SOH_ACK * blocks + SOH_ACK


# Mode bytes: the protocol in bits 0-1, the files of a batch less one in
# bits 2-3, block 1 at once, keep the input, the first request taken.
YMODEM, XMODEM, XMODEM_1K = 0, 1, 2
BLOCK_ONE_AT_ONCE, KEEP_INPUT, REQUEST_TAKEN = 0x10, 0x20, 0x40


def files(*described):
    return b"".join(struct.pack("<HB", size, name_length) for size, name_length in described)


SENDS = [
    ("cooperative-1300", 1300, 6, script(1300)),
    ("cooperative-empty", 0, 6, script(0)),
    ("cooperative-1024", 1024, 6, script(1024)),
    ("cooperative-1025", 1025, 6, script(1025)),
    ("ack-first-eot", 5000, 6, script(5000, first_eot=SOH_ACK)),
    ("naks", 3000, 6, script(3000, block_answers={2: NAK * 3 + SOH_ACK})),
    ("ten-naks", 3000, 6, script(3000, block_answers={1: NAK * 10})),
    ("cancel", 3000, 6, script(3000, block_answers={2: CAN + CAN})),
    ("slow", 2000, 6, script(2000, block_answers={1: TIMEOUT * 40 + b"x" + SOH_ACK})),
    ("escaped", 200, 6, TIMEOUT + b"\xfe\xff" + C + SOH_ACK + C + SOH_ACK * 2),
    ("many-blocks", 40000, 20, script(40000)),
    ("no-name", 100, 0, script(100)),
    ("long-name", 100, 125, script(100)),
]


# XMODEM with the CRC and with the checksum, batches, and the ways the
# driver starts a transfer.
VARIANT_SENDS = [
    ("xmodem", XMODEM, [(1300, 6)], xmodem_script(1300, long_blocks=False)),
    ("xmodem-1k", XMODEM_1K, [(5000, 6)], xmodem_script(5000)),
    ("xmodem-checksum", XMODEM_1K, [(3000, 6)], xmodem_script(3000, NAK, long_blocks=False)),
    ("xmodem-eot-naked", XMODEM, [(200, 6)], TIMEOUT + C + SOH_ACK * 2 + NAK + SOH_ACK),
    ("batch-of-three", YMODEM | 2 << 2, [(3000, 5), (0, 9), (13, 5)],
     TIMEOUT + C + file_part(3000) + file_part(0) + file_part(13, SOH_ACK) + SOH_ACK),
    ("batch-end-refused", YMODEM | 1 << 2, [(200, 5), (300, 5)],
     TIMEOUT + C + file_part(200) + file_part(300) + NAK * 10),
    ("block-one-at-once", YMODEM | BLOCK_ONE_AT_ONCE, [(1300, 6)],
     TIMEOUT + C + SOH_ACK + TIMEOUT + SOH_ACK * 3 + SOH_ACK + C + SOH_ACK),
    ("request-taken", YMODEM | REQUEST_TAKEN, [(500, 6)], file_part(500) + SOH_ACK),
    ("kept-input", XMODEM_1K | KEEP_INPUT, [(100, 6)], b"boot> " + C + SOH_ACK * 2),
]

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
GREETING = bytes([IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 0, IAC, WILL, 0,
                  IAC, DO, 44])


def com_port(command, value):
    """IAC SB COM-PORT command value IAC SE, 0xFF in the value doubled."""
    return (bytes([IAC, SB, 44, command]) + value.replace(b"\xff", b"\xff\xff")
            + bytes([IAC, SE]))


LINE_ANSWERS = (com_port(101, b"\x00\x01\xc2\x00") + com_port(102, b"\x08")
                + com_port(103, b"\x01") + com_port(104, b"\x01") + com_port(105, b"\x01"))

# Read size, data buffer size and reply buffer size selectors, then what a
# server sends.
SERVERS = [
    ("ser2net", 63, 31, 15, GREETING + com_port(107, b"\x30") + LINE_ANSWERS
     + com_port(112, b"\x03") + b"U-Boot\r\n=> "),
    ("small-reads", 0, 0, 0, GREETING + LINE_ANSWERS + b"a\xff\xffb"),
    ("refused", 7, 3, 2, GREETING + b"Port already in use\r\n"),
    ("rate-with-ff", 5, 9, 1, com_port(101, b"\x00\x01\xff\x00")),
    ("over-long", 20, 8, 4, com_port(101, b"\x41" * 80 + b"\xff") + b"Z"),
    ("unfinished", 3, 2, 0, bytes([IAC, SB, 44, 101, 0, IAC, WILL, 24, IAC, 241, IAC, DO, 31])),
    ("requests", 1, 1, 0, bytes([IAC, DO, 0, IAC, WILL, 3, IAC, DO, 44, IAC, WILL, 44, IAC, DO,
                                 1, IAC, WONT, 0, IAC, DONT, 3, IAC, WILL, 5])),
]

# Kermit packets and data fields: (name, settings, room - 6, bytes). The two
# answers are what U-Boot's loadb and gkermit -r send to a Send-Init.
KERMIT = [
    ("loadb-answer", 0x00, 84, b"\x010 Y~! @-#N1N\" ~~#\r"),
    ("gkermit-answer", 0x06, 194, b"\x019 Y~' @-#Y3~*!J*0+++J\"U1AV\r"),
    ("prefixed-data", 0x0E, 14, b"##~$A#@#M&#A&A~~q#~#&"),
    ("long-header", 0x02, 249, b"\x01 #D!&!" + b"x" * 40),
    ("binary", 0x07, 44, bytes(range(256))),
]


UBOOT_OUTPUT = (b"=> loady 0x40200000 921600\r\n## Switch baudrate to 921600 bps and press "
                b"ENTER ...\r\n## Baudrate 3000000 bps not supported\r\n=> crc32 0x40200000 2ee0"
                b"\r\ncrc32 for 40200000 ... 40202edf ==> 1a2b==> 6ae76e3e\r\nlogin: ")

# The console's rate, the file's size and CRC-32, the device's output, the
# name that {name} stands for, and the arguments.
COMMAND_LINES = [
    ("uboot", 115200, 12000, 0x6ae76e3e, UBOOT_OUTPUT, b"image.bin",
     [b"-p", b"/dev/ttyUSB0", b"-b", b"115200", b"--uboot", b"0x40200000", b"--uboot-baud",
      b"921600", b"image.bin", b"--after-send", b"bootm 0x40200000\\r", b"-m", b"30"]),
    ("long-form", 115200, 1300, 0xdeadbeef, UBOOT_OUTPUT, b"fw.bin",
     [b"--nudge", b"\\r", b"--wait", b"=> ", b"--send", b"loady 0x40200000 921600\\r",
      b"--wait", b"press ENTER ...\\r\\n", b"--set-baud", b"921600", b"--pause", b"0.1",
      b"--send", b"\\r", b"fw.bin", b"--after-wait", b"press ESC ...\\r\\n",
      b"--after-set-baud", b"115200", b"--after-pause", b"0.1", b"--after-send", b"\\x1b",
      b"--after-wait", b"=> ", b"--after-send", b"crc32 0x40200000 {size_hex}\\r",
      b"--until", b"==> {crc32}", b"-m", b"10"]),
    ("name-in-a-command", 9600, 5, 1, b"$ ", b"fw.bin\nbootm",
     [b"--port=rfc2217://[fe80::1%eth0]:2217", b"--after-send", b"echo {name} {size}\\r",
      b"--until", b"{name}", b"fw.bin"]),
    ("xmodem-batch", 0, 0, 0, b"C", b"a;b",
     [b"-pCOM12", b"--protocol", b"XMODEM-1K", b"--uboot", b"1000", b"a.bin", b"--", b"-b"]),
    ("ports", 1, 2, 3, b"", b"x",
     [b"-p", b"tcp://board7.lab:2001", b"--log", b"ci.log", b"--timestamps", b"-t",
      b"--no-autostart", b"-c", b"board.ini", b"--wait-timeout", b"5", b"\\x7bsize}"]),
]


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def main():
    for i, (file, size, selector, section, key) in enumerate(LOOKUPS):
        write("ini_lookup_fuzzer", "%02d-%s" % (i, file),
              struct.pack("<HB", size - 1, selector) + section + b"\0" + key + b"\0" + FILES[file])
    for i, (file, selector, pair, section, key, value) in enumerate(UPDATES):
        write("ini_update_fuzzer", "%02d-%s" % (i, file),
              bytes([selector, pair]) + section + b"\0" + key + b"\0" + value + b"\0" + FILES[file])
    for name, size, name_length, receiver in SENDS:
        write("ymodem_sender_fuzzer", name, bytes([YMODEM]) + files((size, name_length)) + receiver)
    for name, mode, described, receiver in VARIANT_SENDS:
        write("ymodem_sender_fuzzer", name, bytes([mode]) + files(*described) + receiver)
    for name, read_size, data_size, reply_size, server in SERVERS:
        write("telnet_codec_fuzzer", name, bytes([read_size, data_size, reply_size]) + server)
    for name, rate, size, crc, output, file_name, arguments in COMMAND_LINES:
        write("command_line_fuzzer", name,
              struct.pack("<IIIH", rate, size, crc, len(output)) + output + file_name + b"\0"
              + b"\0".join(arguments))
    for name, settings, room, data in KERMIT:
        write("kermit_packet_fuzzer", name, bytes([settings, room]) + data)


if __name__ == "__main__":
    main()
