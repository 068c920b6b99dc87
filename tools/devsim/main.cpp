// devsim: command line, then the device's life: open the pty, publish it,
// receive, boot, linger.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "devsim.h"
#include "line_noise.h"

DevsimOptions gOptions;

namespace {

const char kDefaultBootLog[] = "\r\nImage received, checking... OK\r\n"
                               "Booting firmware...\r\n"
                               "firmware: hello from the device\r\n";

const char kDefaultMenu[] = "\r\nBoot menu\r\n"
                            "  1: Download image (YMODEM)\r\n"
                            "  3: Execute image\r\n"
                            "Select: ";

const char kHelp[] =
    "Usage: devsim (--output FILE | --output-dir DIR) [options]\n"
    "\n"
    "Simulates a device whose bootloader receives a batch of files with YMODEM\n"
    "(CRC-16, 128- and 1024-byte blocks), or one file with XMODEM, on a\n"
    "pseudo-terminal. It prints\n"
    "  devsim: port <path>\n"
    "on stdout once the port can be opened, asks for the file with 'C' (NAK with\n"
    "--checksum), stores it, writes a boot log, prints a summary line for each\n"
    "file on stdout (all of them when the session ends)\n"
    "  devsim: result <ok|failed|mismatch> (<reason>): name \"...\", size N, ...,\n"
    "          CAN bytes N, backspaces N\n"
    "and then keeps the port open until SIGINT/SIGTERM or --linger-ms.\n"
    "\n"
    "Protocols:\n"
    "  (default)              YMODEM: each file comes with a header block; after\n"
    "                         a file's end 'C' asks for the next header, and the\n"
    "                         empty header ends the batch. The last result line\n"
    "                         carries the outcome of the batch (\"batch complete\"\n"
    "                         or why it failed), earlier ones \"file complete\" or\n"
    "                         their own fault. After two or more files a last line\n"
    "                           devsim: batch <ok|failed|mismatch>: files N, ok N\n"
    "                         counts the result lines and those that say ok\n"
    "  --xmodem               XMODEM: no header, blocks numbered from 1, 128- and\n"
    "                         1024-byte blocks mixed, the first EOT ACKed. Every\n"
    "                         data byte is stored, padding included; the line is\n"
    "                           devsim: result <ok|failed|mismatch> (<reason>):\n"
    "                             XMODEM, <CRC-16|checksum>, stored N, padding N,\n"
    "                             data blocks N, 1K blocks N, CAN bytes N,\n"
    "                             backspaces N\n"
    "                         (reason \"transfer complete\" when ok); padding is\n"
    "                         what follows --expect's data, or without --expect\n"
    "                         the 0x1A bytes that end the last block\n"
    "  --zmodem               ZMODEM, as rz receives it: ZRINIT at once and every\n"
    "                         --c-interval-ms until the first ZFILE, the files\n"
    "                         under their ZFILE names, ZRINIT after each ZEOF,\n"
    "                         ZFIN after ZFIN. The fault options count data\n"
    "                         subpackets instead of blocks (--bad-crc-block,\n"
    "                         --cancel-at-block, --silent-after-block); --ber\n"
    "                         works as for YMODEM. A line per file:\n"
    "                           devsim: result <ok|failed|mismatch> (<reason>):\n"
    "                             ZMODEM, name \"N\", size N, stored N,\n"
    "                             subpackets N, frames N, rejected N\n"
    "                         then devsim: batch <ok|failed>: files N, ok N[, why]\n"
    "  --zmodem-buffer N      with --zmodem: a receiver that cannot take data while\n"
    "                         it writes, with a buffer of N bytes (ZRINIT without\n"
    "                         CANOVIO): more than N bytes without a ZACK fail\n"
    "  --zrpos-storm N        with --zmodem: every subpacket taken as damaged is\n"
    "                         answered with N ZRPOS in a row\n"
    "  --zskip N              with --zmodem: the N-th file of the batch (from 1) is\n"
    "                         answered with ZSKIP, as a receiver that has it\n"
    "  --no-zfin              with --zmodem: the sender's ZFIN gets no answer\n"
    "  --checksum             with --xmodem: ask with NAK and check the one-byte\n"
    "                         arithmetic checksum (the sum of the data bytes mod\n"
    "                         256) instead of CRC-16. A 1024-byte block is refused\n"
    "                         as a classic checksum receiver does, which knows only\n"
    "                         128-byte blocks: devsim lets it go by, then NAKs\n"
    "\n"
    "Receiving:\n"
    "  --output FILE          store the file here, whatever name the sender gives;\n"
    "                         the next files of a batch go to FILE.2, FILE.3, ...\n"
    "  --output-dir DIR       store each file in DIR under the name from its header\n"
    "                         (XMODEM, which carries no name: DIR/xmodem.bin);\n"
    "                         names with '/', '\\' or '..' are refused (cancelled)\n"
    "  --expect FILE          the stored file must equal FILE (else exit 3). Once\n"
    "                         a file: the k-th file of a batch is checked against\n"
    "                         the k-th --expect, and a batch of more or fewer files\n"
    "                         does not match. With --xmodem the stored data must be\n"
    "                         FILE followed only by 0x1A padding shorter than the\n"
    "                         last block, as a correct sender pads\n"
    "  --link PATH            also publish the port as a symbolic link PATH\n"
    "                         (an existing link is replaced; removed at exit)\n"
    "  --boot-log TEXT        text written after a good transfer; the escapes\n"
    "                         \\r \\n \\t \\\\ and \\xHH are expanded; \"\" for none\n"
    "                         (default: a few bootloader lines ending in CR LF)\n"
    "  --linger-ms N          exit N ms after the outcome (default: wait for a signal)\n"
    "  --timeout-ms N         give up after N ms without progress (default 60000)\n"
    "  --c-interval-ms N      repeat 'C' (with --checksum, NAK) every N ms while\n"
    "                         waiting for a header or the first block (default 1000)\n"
    "  --baud B               throttle both directions to B baud, 10 bits a byte\n"
    "  --log FILE             trace protocol events to FILE\n"
    "  -v, --verbose          trace protocol events to stderr\n"
    "  -h, --help             show this help\n"
    "\n"
    "Faults (data blocks are counted from 1 in the order received, through every\n"
    "file of a batch, not by the block number on the wire):\n"
    "  --nak-block N:K        NAK data block N K times before accepting it\n"
    "  --bad-crc-block N      treat data block N's CRC as wrong, once\n"
    "  --cancel-at-block N    answer data block N with CAN bytes instead of ACK,\n"
    "                         once (a later transfer, of a menu or a board, goes\n"
    "                         through)\n"
    "  --no-c                 never send 'C' (with --checksum: never ask with NAK\n"
    "                         for the first block)\n"
    "  --ack-first-eot        ACK the first EOT (as many bootloaders do) and ask\n"
    "                         for the end-of-batch header at once; by default the\n"
    "                         first EOT gets NAK and the second ACK\n"
    "  --nak-first-eot        NAK the first EOT and ACK the second (for --xmodem,\n"
    "                         which ACKs the first; YMODEM does so anyway)\n"
    "  --double-ack           ACK every data block twice (two ACK bytes at once)\n"
    "                         and NAK the first EOT: a sender that takes a block's\n"
    "                         second ACK as the EOT's answer never sends the\n"
    "                         second EOT\n"
    "  --clear-after-request MS  MS after the first 'C' that asks for a file's\n"
    "                         data, discard what has arrived, as rb does on a\n"
    "                         terminal (an EOT or block sent too soon is lost)\n"
    "  --refuse-end-header    NAK every end-of-batch header, after taking the\n"
    "                         files whole\n"
    "  --silent-after-block N ACK data block N, then never write again\n"
    "  --hangup-after-block N ACK data block N, then close the pty (the port\n"
    "                         vanishes), remove the link and exit a second later\n"
    "  --nak-storm            answer a rejected packet with three NAKs spread\n"
    "                         over 100 ms, as rb does, instead of one\n"
    "  --nak-burst N          answer a rejected packet (bad CRC or checksum, bad\n"
    "                         block number, cut short, refused by a fault option)\n"
    "                         with N NAKs in a row instead of one, as one boot ROM\n"
    "                         does; N may exceed ten. With --nak-storm the storm's\n"
    "                         two NAKs follow the burst\n"
    "  --ber P                flip each bit on the line with probability P (such\n"
    "                         as 1e-4), in both directions, after the throttle\n"
    "  --seed N               the noise's seed (default 1): the same seed repeats\n"
    "                         the same noise\n"
    "  --chatter TEXT         write TEXT (escapes as in --boot-log) each time the\n"
    "                         header (XMODEM: the first block) is asked for, before\n"
    "                         the request (with --no-c, instead of it): a device\n"
    "                         that talks while it waits\n"
    "  --menu                 a bootloader menu: it prints the menu text every\n"
    "                         --c-interval-ms until a key comes, echoing other\n"
    "                         keys; '1' starts the receive (after\n"
    "                         \"Waiting for the image...\" and 200 ms in which it\n"
    "                         reads nothing, as a bootloader busy printing does\n"
    "                         not); after a good transfer the menu comes again,\n"
    "                         and '3' prints \"Start program\" and the boot log;\n"
    "                         after any transfer '1' receives the next image\n"
    "                         (one more result line; the exit status is the last)\n"
    "  --menu-text TEXT       the menu (escapes as in --boot-log); default: a few\n"
    "                         lines ending in \"Select: \"\n"
    "  --like-uboot           answer as U-Boot's loady does: no 'C' after the\n"
    "                         header's ACK, only a 'C' every --c-interval-ms\n"
    "                         (default 4750 here) while any data block is due;\n"
    "                         the first EOT gets ACK, ACK, 'C'; a cancel is four\n"
    "                         CAN bytes and four backspaces; a rejected packet\n"
    "                         gets a 'C'. Block 1 is taken at any time after the\n"
    "                         header's ACK, as always; a second file of a batch\n"
    "                         is cancelled (loady keeps the first). With --xmodem,\n"
    "                         as loadx: a 'C' every --c-interval-ms while a block\n"
    "                         is due, a rejected packet gets a 'C', the EOT one ACK\n"
    "The block options may be repeated for different blocks.\n"
    "\n"
    "A Kermit receiver:\n"
    "  --kermit               receive a Kermit session instead: answer the\n"
    "                         sender's Send-Init, take its F, A, D, Z and B\n"
    "                         packets, store each file; a result line per file\n"
    "                         (Kermit, name, size from the A packet, stored,\n"
    "                         check, window, longest packet, NAKs, time-outs).\n"
    "                         With it, --nak-block, --cancel-at-block (an E\n"
    "                         packet) and --silent-after-block count data\n"
    "                         packets; the receiver NAKs the packet it expects\n"
    "                         after 5 s without one\n"
    "  --kermit-window N      offer a sliding window of N packets (default 1:\n"
    "                         none)\n"
    "  --kermit-long N        take long packets up to N (default 9024; 0: only\n"
    "                         normal ones of 94)\n"
    "  --kermit-check N       ask for block check N: 1, 2 or 3 (default 3)\n"
    "  --kermit-7bit          a 7-bit line: ask for the 8th bit's prefix\n"
    "  --ignore-block N       give the first copy of data packet N no answer\n"
    "                         (the sender's time-out)\n"
    "\n"
    "A U-Boot-like board (U-Boot 2023.01's console, as seen on its line):\n"
    "  --uboot                the board: at power-on a banner and the countdown\n"
    "                         \"Hit any key to stop autoboot:  3 \", one digit a\n"
    "                         second, each rewritten after three backspaces; a\n"
    "                         key in time gives the prompt \"=> \", otherwise the\n"
    "                         OS boots (a few kernel lines; no prompt ever, input\n"
    "                         ignored). At the prompt keys are echoed, backspace\n"
    "                         erases, CR or LF runs the line (echoed CR LF),\n"
    "                         Ctrl-C drops it. Commands:\n"
    "                           loady [ADDR [RATE]]  receive into memory at ADDR\n"
    "                             (hex); with a RATE other than the console's:\n"
    "                             \"## Switch baudrate to RATE bps and press\n"
    "                             ENTER ...\", 50 ms, switch, 50 ms, a CR at RATE;\n"
    "                             after the transfer \"## Switch baudrate to\n"
    "                             OLD bps and press ESC ...\", 50 ms, switch, an\n"
    "                             ESC at OLD\n"
    "                           loadx [ADDR [RATE]]  the same with XMODEM-CRC;\n"
    "                             \"## Total Size\" leaves out a trailing run of\n"
    "                             three or more 0x1A bytes\n"
    "                           crc32 ADDR SIZE  (hex) \"crc32 for ADDR ... END\n"
    "                             ==> xxxxxxxx\", zlib's CRC-32 of the memory\n"
    "                           bootm [ADDR]  boots the OS\n"
    "                           help\n"
    "                         Each transfer prints a result line (the exit status\n"
    "                         is the last one's; 1 when none ran). --baud is the\n"
    "                         console's rate (default 115200), also the port's\n"
    "                         rate at start; the board's line follows the rate\n"
    "                         the host sets on the port: while the two differ by\n"
    "                         more than 2%, every byte arrives as garbage, both\n"
    "                         ways. The throttle runs at the board's rate. With\n"
    "                         --linger-ms N the board is switched off once the\n"
    "                         host was quiet for N ms after a transfer or the\n"
    "                         OS's boot\n"
    "  --boot-delay-ms N      power the board N ms after the port is published\n"
    "                         (what the host sends before is lost)\n"
    "  --autoboot-ms N        the countdown's length (default 3000); -1: no\n"
    "                         countdown, the prompt right after the banner\n"
    "                         (U-Boot's bootdelay -1)\n"
    "  --wrong-crc            crc32 prints another value than the memory's\n"
    "  --deaf-after-switch    after loady's or loadx's switch of rate the board\n"
    "                         takes no input at all, as U-Boot for QEMU's arm\n"
    "                         board does\n"
    "  --baud-table R1,R2,... the rates that loady and loadx switch to (U-Boot's\n"
    "                         baud table); another RATE is answered with \"##\n"
    "                         Baudrate RATE bps not supported\" and the prompt\n"
    "\n"
    "The board on the network, or a port that comes late:\n"
    "  --rfc2217 PORT         serve the board on 127.0.0.1:PORT (0: any free\n"
    "                         port) with telnet and RFC 2217 instead of a\n"
    "                         pseudo-terminal, as ser2net would: \"devsim: port\n"
    "                         rfc2217://127.0.0.1:N\", then one host; the board\n"
    "                         powers on once it has connected. The COM-PORT\n"
    "                         settings are answered with the values applied\n"
    "                         (SET-BAUDRATE is the host's rate); each SET-CONTROL\n"
    "                         of DTR or RTS prints\n"
    "                           devsim: control <DTR|RTS> <on|off> at S.SSS s\n"
    "                         With --uboot a pulse of the reset line (on, then\n"
    "                         off) resets the board at its end: \"devsim: reset\n"
    "                         by DTR at S.SSS s\", then banner and countdown again\n"
    "  --reset-line dtr|rts   the line whose pulse resets the board (default dtr)\n"
    "  --link-delay-ms N      create --link N ms after the \"devsim: port\" line,\n"
    "                         then print \"devsim: link <path>\": a device node\n"
    "                         that appears late\n"
    "\n"
    "Exit status:\n"
    "  0  the batch completed and every file has its header's size (and equals its\n"
    "     --expect); XMODEM: the EOT was ACKed (and the data match --expect)\n"
    "  1  the transfer failed or is incomplete (time-out, cancel, faults above, signal)\n"
    "  2  usage error\n"
    "  3  the batch completed but a file differs from its --expect\n"
    "  4  system error (pty, link, output or log file)\n";

enum OptionId {
    OPT_OUTPUT = 1000,
    OPT_OUTPUT_DIR,
    OPT_EXPECT,
    OPT_LINK,
    OPT_BOOT_LOG,
    OPT_LINGER_MS,
    OPT_TIMEOUT_MS,
    OPT_C_INTERVAL_MS,
    OPT_BAUD,
    OPT_LOG,
    OPT_NAK_BLOCK,
    OPT_BAD_CRC_BLOCK,
    OPT_CANCEL_AT_BLOCK,
    OPT_NO_C,
    OPT_ACK_FIRST_EOT,
    OPT_SILENT_AFTER_BLOCK,
    OPT_HANGUP_AFTER_BLOCK,
    OPT_REAPPEAR_AFTER_MS,
    OPT_ABORT_LOG,
    OPT_LIKE_UBOOT,
    OPT_NAK_STORM,
    OPT_BER,
    OPT_SEED,
    OPT_CHATTER,
    OPT_MENU,
    OPT_MENU_TEXT,
    OPT_UBOOT,
    OPT_BOOT_DELAY_MS,
    OPT_AUTOBOOT_MS,
    OPT_WRONG_CRC,
    OPT_BAUD_TABLE,
    OPT_XMODEM,
    OPT_CHECKSUM,
    OPT_NAK_FIRST_EOT,
    OPT_DOUBLE_ACK,
    OPT_NAK_BURST,
    OPT_CLEAR_AFTER_REQUEST,
    OPT_REFUSE_END_HEADER,
    OPT_DEAF_AFTER_SWITCH,
    OPT_ZMODEM,
    OPT_ZMODEM_BUFFER,
    OPT_ZRPOS_STORM,
    OPT_ZSKIP,
    OPT_NO_ZFIN,
    OPT_KERMIT,
    OPT_KERMIT_WINDOW,
    OPT_KERMIT_LONG,
    OPT_KERMIT_CHECK,
    OPT_KERMIT_7BIT,
    OPT_IGNORE_BLOCK,
    OPT_RFC2217,
    OPT_RESET_LINE,
    OPT_LINK_DELAY_MS,
};

const option kLongOptions[] = {
    {"output", required_argument, nullptr, OPT_OUTPUT},
    {"output-dir", required_argument, nullptr, OPT_OUTPUT_DIR},
    {"expect", required_argument, nullptr, OPT_EXPECT},
    {"link", required_argument, nullptr, OPT_LINK},
    {"boot-log", required_argument, nullptr, OPT_BOOT_LOG},
    {"linger-ms", required_argument, nullptr, OPT_LINGER_MS},
    {"timeout-ms", required_argument, nullptr, OPT_TIMEOUT_MS},
    {"c-interval-ms", required_argument, nullptr, OPT_C_INTERVAL_MS},
    {"baud", required_argument, nullptr, OPT_BAUD},
    {"log", required_argument, nullptr, OPT_LOG},
    {"nak-block", required_argument, nullptr, OPT_NAK_BLOCK},
    {"bad-crc-block", required_argument, nullptr, OPT_BAD_CRC_BLOCK},
    {"cancel-at-block", required_argument, nullptr, OPT_CANCEL_AT_BLOCK},
    {"no-c", no_argument, nullptr, OPT_NO_C},
    {"ack-first-eot", no_argument, nullptr, OPT_ACK_FIRST_EOT},
    {"silent-after-block", required_argument, nullptr, OPT_SILENT_AFTER_BLOCK},
    {"hangup-after-block", required_argument, nullptr, OPT_HANGUP_AFTER_BLOCK},
    {"reappear-after-ms", required_argument, nullptr, OPT_REAPPEAR_AFTER_MS},
    {"abort-log", required_argument, nullptr, OPT_ABORT_LOG},
    {"like-uboot", no_argument, nullptr, OPT_LIKE_UBOOT},
    {"nak-storm", no_argument, nullptr, OPT_NAK_STORM},
    {"ber", required_argument, nullptr, OPT_BER},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"chatter", required_argument, nullptr, OPT_CHATTER},
    {"menu", no_argument, nullptr, OPT_MENU},
    {"menu-text", required_argument, nullptr, OPT_MENU_TEXT},
    {"uboot", no_argument, nullptr, OPT_UBOOT},
    {"boot-delay-ms", required_argument, nullptr, OPT_BOOT_DELAY_MS},
    {"autoboot-ms", required_argument, nullptr, OPT_AUTOBOOT_MS},
    {"wrong-crc", no_argument, nullptr, OPT_WRONG_CRC},
    {"baud-table", required_argument, nullptr, OPT_BAUD_TABLE},
    {"xmodem", no_argument, nullptr, OPT_XMODEM},
    {"checksum", no_argument, nullptr, OPT_CHECKSUM},
    {"nak-first-eot", no_argument, nullptr, OPT_NAK_FIRST_EOT},
    {"double-ack", no_argument, nullptr, OPT_DOUBLE_ACK},
    {"nak-burst", required_argument, nullptr, OPT_NAK_BURST},
    {"clear-after-request", required_argument, nullptr, OPT_CLEAR_AFTER_REQUEST},
    {"refuse-end-header", no_argument, nullptr, OPT_REFUSE_END_HEADER},
    {"deaf-after-switch", no_argument, nullptr, OPT_DEAF_AFTER_SWITCH},
    {"zmodem", no_argument, nullptr, OPT_ZMODEM},
    {"zmodem-buffer", required_argument, nullptr, OPT_ZMODEM_BUFFER},
    {"zrpos-storm", required_argument, nullptr, OPT_ZRPOS_STORM},
    {"zskip", required_argument, nullptr, OPT_ZSKIP},
    {"no-zfin", no_argument, nullptr, OPT_NO_ZFIN},
    {"kermit", no_argument, nullptr, OPT_KERMIT},
    {"kermit-window", required_argument, nullptr, OPT_KERMIT_WINDOW},
    {"kermit-long", required_argument, nullptr, OPT_KERMIT_LONG},
    {"kermit-check", required_argument, nullptr, OPT_KERMIT_CHECK},
    {"kermit-7bit", no_argument, nullptr, OPT_KERMIT_7BIT},
    {"ignore-block", required_argument, nullptr, OPT_IGNORE_BLOCK},
    {"rfc2217", required_argument, nullptr, OPT_RFC2217},
    {"reset-line", required_argument, nullptr, OPT_RESET_LINE},
    {"link-delay-ms", required_argument, nullptr, OPT_LINK_DELAY_MS},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

constexpr long kLargestNumber = 100000000;
constexpr long kLongestNakBurst = 1000;

// U-Boot 2023.01's loady (under QEMU) asks with 'C' every 4.75 s.
constexpr long kUbootRequestIntervalMs = 4750;
// --uboot: a console's usual rate.
constexpr long kUbootConsoleRate = 115200;

// Parses a whole decimal number in [minimum, maximum]; 1 on success.
int ParseNumber(const char* text, long minimum, long maximum, long* value) {
    if (text[0] < '0' || text[0] > '9') {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    const long parsed = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < minimum || parsed > maximum) {
        return 0;
    }
    *value = parsed;
    return 1;
}

int ParseBlock(const char* text, uint32_t* block) {
    long value = 0;
    if (!ParseNumber(text, 1, 0x7FFFFFFF, &value)) {
        return 0;
    }
    *block = static_cast<uint32_t>(value);
    return 1;
}

int ParseNakFault(const char* text, NakFault* fault) {
    const char* colon = strchr(text, ':');
    if (colon == nullptr) {
        return 0;
    }
    const std::string block(text, colon);
    long times = 0;
    if (!ParseBlock(block.c_str(), &fault->block) || !ParseNumber(colon + 1, 1, 1000000, &times)) {
        return 0;
    }
    fault->remaining = static_cast<uint32_t>(times);
    return 1;
}

// Rates separated by commas, each from 1 to kLargestNumber; 1 on success.
int ParseBaudTable(const char* text, std::vector<long>* table) {
    table->clear();
    std::string rest = text;
    for (;;) {
        const size_t comma = rest.find(',');
        long rate = 0;
        if (!ParseNumber(rest.substr(0, comma).c_str(), 1, kLargestNumber, &rate)) {
            return 0;
        }
        table->push_back(rate);
        if (comma == std::string::npos) {
            return 1;
        }
        rest.erase(0, comma + 1);
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Expands \r \n \t \\ and \xHH; 0 on an unknown or cut escape.
int ExpandEscapes(const char* text, std::string* expanded) {
    expanded->clear();
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '\\') {
            expanded->push_back(*p);
            continue;
        }
        ++p;
        switch (*p) {
        case 'r':
            expanded->push_back('\r');
            break;
        case 'n':
            expanded->push_back('\n');
            break;
        case 't':
            expanded->push_back('\t');
            break;
        case '\\':
            expanded->push_back('\\');
            break;
        case 'x': {
            const int high = HexDigit(p[1]);
            const int low = high < 0 ? -1 : HexDigit(p[2]);
            if (low < 0) {
                return 0;
            }
            expanded->push_back(static_cast<char>(high * 16 + low));
            p += 2;
            break;
        }
        default:
            return 0;
        }
    }
    return 1;
}

int UsageError(const char* format, const char* detail) {
    fprintf(stderr, "devsim: ");
    fprintf(stderr, format, detail);
    fprintf(stderr, "\nTry 'devsim --help'.\n");
    return 0;
}

// Fills gOptions; 1 when the command line is usable.
int ParseOptions(int argc, char** argv) {
    gOptions.bootLog = kDefaultBootLog;
    gOptions.menuText = kDefaultMenu;
    uint32_t block = 0;
    NakFault fault{};
    const char* ubootOnly = nullptr; // an option that means something with --uboot only
    const char* zmodemOnly = nullptr;
    for (;;) {
        const int id = getopt_long(argc, argv, "vh", kLongOptions, nullptr);
        if (id == -1) {
            break;
        }
        const char* value = optarg;
        switch (id) {
        case OPT_OUTPUT:
            gOptions.outputFile = value;
            break;
        case OPT_OUTPUT_DIR:
            gOptions.outputDir = value;
            break;
        case OPT_EXPECT:
            gOptions.expectFiles.push_back(value);
            break;
        case OPT_LINK:
            gOptions.linkPath = value;
            break;
        case OPT_BOOT_LOG:
            if (!ExpandEscapes(value, &gOptions.bootLog)) {
                return UsageError("bad escape in --boot-log %s", value);
            }
            break;
        case OPT_ABORT_LOG:
            if (!ExpandEscapes(value, &gOptions.abortLog)) {
                return UsageError("bad escape in --abort-log %s", value);
            }
            break;
        case OPT_REAPPEAR_AFTER_MS:
            if (!ParseNumber(value, 0, kLargestNumber, &gOptions.reappearAfterMs)) {
                return UsageError("bad --reappear-after-ms %s", value);
            }
            break;
        case OPT_LOG:
            gOptions.logFile = value;
            break;
        case OPT_LINGER_MS:
            if (!ParseNumber(value, 0, kLargestNumber, &gOptions.lingerMs)) {
                return UsageError("bad --linger-ms %s", value);
            }
            break;
        case OPT_TIMEOUT_MS:
            if (!ParseNumber(value, 1, kLargestNumber, &gOptions.timeoutMs)) {
                return UsageError("bad --timeout-ms %s", value);
            }
            break;
        case OPT_C_INTERVAL_MS:
            if (!ParseNumber(value, 1, kLargestNumber, &gOptions.cIntervalMs)) {
                return UsageError("bad --c-interval-ms %s", value);
            }
            gOptions.cIntervalGiven = true;
            break;
        case OPT_BAUD:
            if (!ParseNumber(value, 1, kLargestNumber, &gOptions.baud)) {
                return UsageError("bad --baud %s", value);
            }
            break;
        case OPT_NAK_BLOCK:
            if (!ParseNakFault(value, &fault)) {
                return UsageError("bad --nak-block %s (expected N:K, both from 1)", value);
            }
            gOptions.nakFaults.push_back(fault);
            break;
        case OPT_BAD_CRC_BLOCK:
            if (!ParseBlock(value, &block)) {
                return UsageError("bad --bad-crc-block %s (data blocks count from 1)", value);
            }
            gOptions.badCrcBlocks.push_back(block);
            break;
        case OPT_CANCEL_AT_BLOCK:
            if (!ParseBlock(value, &gOptions.cancelAtBlock)) {
                return UsageError("bad --cancel-at-block %s (data blocks count from 1)", value);
            }
            break;
        case OPT_SILENT_AFTER_BLOCK:
            if (!ParseBlock(value, &gOptions.silentAfterBlock)) {
                return UsageError("bad --silent-after-block %s (data blocks count from 1)", value);
            }
            break;
        case OPT_HANGUP_AFTER_BLOCK:
            if (!ParseBlock(value, &gOptions.hangupAfterBlock)) {
                return UsageError("bad --hangup-after-block %s (data blocks count from 1)", value);
            }
            break;
        case OPT_NO_C:
            gOptions.noC = true;
            break;
        case OPT_ACK_FIRST_EOT:
            gOptions.ackFirstEot = true;
            break;
        case OPT_LIKE_UBOOT:
            gOptions.likeUboot = true;
            break;
        case OPT_NAK_STORM:
            gOptions.nakStorm = true;
            break;
        case OPT_CHATTER:
            if (!ExpandEscapes(value, &gOptions.chatter)) {
                return UsageError("bad escape in --chatter %s", value);
            }
            break;
        case OPT_MENU:
            gOptions.menu = true;
            break;
        case OPT_MENU_TEXT:
            if (!ExpandEscapes(value, &gOptions.menuText)) {
                return UsageError("bad escape in --menu-text %s", value);
            }
            break;
        case OPT_BER:
            if (!ParseBitErrorRate(value, &gOptions.bitErrorRate)) {
                return UsageError("bad --ber %s (a probability from 0 to 0.5)", value);
            }
            break;
        case OPT_SEED: {
            long seed = 0;
            if (!ParseNumber(value, 0, 0x7FFFFFFF, &seed)) {
                return UsageError("bad --seed %s", value);
            }
            gOptions.noiseSeed = static_cast<uint64_t>(seed);
            break;
        }
        case OPT_UBOOT:
            gOptions.uboot = true;
            break;
        case OPT_BOOT_DELAY_MS:
            if (!ParseNumber(value, 0, kLargestNumber, &gOptions.bootDelayMs)) {
                return UsageError("bad --boot-delay-ms %s", value);
            }
            ubootOnly = "--boot-delay-ms";
            break;
        case OPT_AUTOBOOT_MS:
            if (strcmp(value, "-1") == 0) {
                gOptions.autobootMs = -1;
            } else if (!ParseNumber(value, 0, kLargestNumber, &gOptions.autobootMs)) {
                return UsageError("bad --autoboot-ms %s", value);
            }
            ubootOnly = "--autoboot-ms";
            break;
        case OPT_WRONG_CRC:
            gOptions.wrongCrc = true;
            ubootOnly = "--wrong-crc";
            break;
        case OPT_BAUD_TABLE:
            if (!ParseBaudTable(value, &gOptions.baudTable)) {
                return UsageError("bad --baud-table %s (rates separated by commas)", value);
            }
            ubootOnly = "--baud-table";
            break;
        case OPT_XMODEM:
            gOptions.xmodem = true;
            break;
        case OPT_CHECKSUM:
            gOptions.checksum = true;
            break;
        case OPT_NAK_FIRST_EOT:
            gOptions.nakFirstEot = true;
            break;
        case OPT_DOUBLE_ACK:
            gOptions.doubleAck = true;
            break;
        case OPT_NAK_BURST:
            if (!ParseNumber(value, 1, kLongestNakBurst, &gOptions.nakBurst)) {
                return UsageError("bad --nak-burst %s (1 to 1000 NAKs)", value);
            }
            break;
        case OPT_CLEAR_AFTER_REQUEST:
            if (!ParseNumber(value, 0, kLargestNumber, &gOptions.clearAfterRequestMs)) {
                return UsageError("bad --clear-after-request %s", value);
            }
            break;
        case OPT_REFUSE_END_HEADER:
            gOptions.refuseEndHeader = true;
            break;
        case OPT_DEAF_AFTER_SWITCH:
            gOptions.deafAfterSwitch = true;
            break;
        case OPT_ZMODEM:
            gOptions.zmodem = true;
            break;
        case OPT_ZMODEM_BUFFER:
            if (!ParseNumber(value, 16, 65535, &gOptions.zmodemBuffer)) {
                return UsageError("bad --zmodem-buffer %s (16 to 65535 bytes)", value);
            }
            zmodemOnly = "--zmodem-buffer";
            break;
        case OPT_ZRPOS_STORM:
            if (!ParseNumber(value, 1, kLongestNakBurst, &gOptions.zrposStorm)) {
                return UsageError("bad --zrpos-storm %s (1 to 1000)", value);
            }
            zmodemOnly = "--zrpos-storm";
            break;
        case OPT_ZSKIP:
            if (!ParseNumber(value, 1, 1000, &gOptions.zskipFile)) {
                return UsageError("bad --zskip %s (a file's number, from 1)", value);
            }
            zmodemOnly = "--zskip";
            break;
        case OPT_NO_ZFIN:
            gOptions.noZfin = true;
            zmodemOnly = "--no-zfin";
            break;
        case OPT_KERMIT:
            gOptions.kermit = true;
            break;
        case OPT_KERMIT_WINDOW:
            if (!ParseNumber(value, 1, 31, &gOptions.kermitWindow)) {
                return UsageError("bad --kermit-window %s (1 to 31)", value);
            }
            break;
        case OPT_KERMIT_LONG:
            if (!ParseNumber(value, 0, 9024, &gOptions.kermitLong)) {
                return UsageError("bad --kermit-long %s (0 to 9024)", value);
            }
            break;
        case OPT_KERMIT_CHECK:
            if (!ParseNumber(value, 1, 3, &gOptions.kermitCheck)) {
                return UsageError("bad --kermit-check %s (1, 2 or 3)", value);
            }
            break;
        case OPT_KERMIT_7BIT:
            gOptions.kermitSevenBit = true;
            break;
        case OPT_IGNORE_BLOCK:
            if (!ParseBlock(value, &block)) {
                return UsageError("bad --ignore-block %s (data packets count from 1)", value);
            }
            gOptions.ignoreBlocks.push_back(block);
            break;
        case OPT_RFC2217:
            if (!ParseNumber(value, 0, 65535, &gOptions.rfc2217Port)) {
                return UsageError("bad --rfc2217 %s (a TCP port, 0 for any free one)", value);
            }
            break;
        case OPT_RESET_LINE:
            if (strcmp(value, "dtr") != 0 && strcmp(value, "rts") != 0) {
                return UsageError("bad --reset-line %s (dtr or rts)", value);
            }
            gOptions.resetLine = value;
            break;
        case OPT_LINK_DELAY_MS:
            if (!ParseNumber(value, 0, kLargestNumber, &gOptions.linkDelayMs)) {
                return UsageError("bad --link-delay-ms %s", value);
            }
            break;
        case 'v':
            gOptions.verbose = true;
            break;
        case 'h':
            fputs(kHelp, stdout);
            exit(EXIT_TRANSFER_OK);
        default:
            return UsageError("%s", "unknown option or missing value");
        }
    }
    if (optind < argc) {
        return UsageError("unexpected argument %s", argv[optind]);
    }
    if (gOptions.outputFile.empty() == gOptions.outputDir.empty()) {
        return UsageError("%s", "give exactly one of --output FILE and --output-dir DIR");
    }
    if (gOptions.linkDelayMs > 0 && gOptions.linkPath.empty()) {
        return UsageError("%s", "--link-delay-ms needs --link: it is the link that comes late");
    }
    if (gOptions.rfc2217Port >= 0 && (!gOptions.linkPath.empty() || gOptions.reappearAfterMs >= 0 ||
                                      gOptions.hangupAfterBlock > 0)) {
        return UsageError("%s", "--rfc2217 serves no pseudo-terminal: not with --link, "
                                "--reappear-after-ms or --hangup-after-block");
    }
    if (gOptions.reappearAfterMs >= 0 && gOptions.linkPath.empty()) {
        return UsageError("%s", "--reappear-after-ms needs --link: the new port is found there");
    }
    if (ubootOnly != nullptr && !gOptions.uboot) {
        return UsageError("%s needs --uboot", ubootOnly);
    }
    if (zmodemOnly != nullptr && !gOptions.zmodem) {
        return UsageError("%s needs --zmodem", zmodemOnly);
    }
    if (gOptions.zmodem &&
        (gOptions.uboot || gOptions.xmodem || gOptions.menu || gOptions.kermit)) {
        return UsageError("%s", "--zmodem is a receiver of its own: not with --uboot, --xmodem, "
                                "--kermit or --menu");
    }
    if (gOptions.kermit && (gOptions.uboot || gOptions.menu || gOptions.xmodem)) {
        return UsageError("%s", "--kermit is a receiver of its own: not with --uboot, --menu or "
                                "--xmodem");
    }
    if (gOptions.uboot && gOptions.menu) {
        return UsageError("%s", "--uboot and --menu are two different bootloaders");
    }
    if (gOptions.uboot) {
        // The board's loady is U-Boot's receiver.
        gOptions.likeUboot = true;
        if (gOptions.baud == 0) {
            gOptions.baud = kUbootConsoleRate;
        }
    }
    if (gOptions.checksum && !gOptions.xmodem) {
        return UsageError("%s", "--checksum needs --xmodem: YMODEM always checks with CRC-16");
    }
    if ((gOptions.ackFirstEot || gOptions.likeUboot) &&
        (gOptions.nakFirstEot || gOptions.doubleAck)) {
        return UsageError("%s", "--nak-first-eot and --double-ack NAK the first EOT, which "
                                "--ack-first-eot, --like-uboot and --uboot ACK");
    }
    if (gOptions.likeUboot) {
        gOptions.ackFirstEot = true;
        if (!gOptions.cIntervalGiven) {
            gOptions.cIntervalMs = kUbootRequestIntervalMs;
        }
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (!ParseOptions(argc, argv)) {
        return EXIT_USAGE;
    }
    if (!OpenTrace()) {
        fprintf(stderr, "devsim: cannot open the log file %s: %s\n", gOptions.logFile.c_str(),
                strerror(errno));
        return EXIT_SYSTEM_ERROR;
    }
    if (!OpenDeviceLine() || !PublishDeviceLine()) {
        CloseDeviceLine();
        return EXIT_SYSTEM_ERROR;
    }
    const int exitCode = gOptions.uboot    ? RunUboot()
                         : gOptions.zmodem ? RunZmodem()
                         : gOptions.kermit ? RunKermitDevice()
                                           : RunDevice();
    CloseDeviceLine();
    return exitCode;
}
