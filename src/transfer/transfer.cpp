#include "transfer.h"

namespace {

// The files of the transfer as given, for a family that takes it over.
struct GivenFile {
    const char* path;
    const uint8_t* data;
    uint32_t size;
    FileFacts facts;
    bool hasFacts;
};

const FileFacts* FactsOf(const GivenFile& file) {
    return file.hasFacts ? &file.facts : nullptr;
}

GivenFile Given(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts) {
    return GivenFile{path, data, size, facts != nullptr ? *facts : FileFacts{}, facts != nullptr};
}

struct Dispatch {
    TransferProtocol protocol;
    bool receiverChooses;
    const ProtocolOperations* family;
    StartUpOptions startUp;
    GivenFile files[BATCH_CAPACITY];
    uint32_t fileCount;
};

Dispatch dispatch = {PROTOCOL_YMODEM, false, &XYMODEM_OPERATIONS, {}, {}, 0};

// The family that sends protocol, or nullptr while none does.
const ProtocolOperations* FamilyOf(TransferProtocol protocol) {
    switch (protocol) {
    case PROTOCOL_YMODEM:
    case PROTOCOL_XMODEM:
    case PROTOCOL_XMODEM_1K:
        return &XYMODEM_OPERATIONS;
    case PROTOCOL_ZMODEM:
        return &ZMODEM_OPERATIONS;
    case PROTOCOL_KERMIT:
        return &KERMIT_OPERATIONS;
    case PROTOCOL_SREC:
        return &SREC_OPERATIONS;
    }
    return nullptr;
}

void PassStartUp() {
    dispatch.family->startUp(&dispatch.startUp);
}

// The receiver announced protocol: the same files go to the family that
// sends it, from the start, the announcement taken as its first request.
void HandOverTo(TransferProtocol announced) {
    const ProtocolOperations* family = FamilyOf(announced);
    if (family == nullptr || family == dispatch.family || dispatch.fileCount == 0) {
        return;
    }
    dispatch.protocol = announced;
    dispatch.family = family;
    const GivenFile& first = dispatch.files[0];
    int taken = family->start(announced, first.path, first.data, first.size, FactsOf(first));
    for (uint32_t i = 1; taken && i < dispatch.fileCount; ++i) {
        const GivenFile& file = dispatch.files[i];
        taken = family->addFile(file.path, file.data, file.size, FactsOf(file));
    }
    dispatch.startUp.receiverChooses = false;
    dispatch.startUp.requestTaken = true;
    dispatch.startUp.keepInput = true;
    PassStartUp();
}

} // namespace

void TransferUseProtocol(TransferProtocol protocol, bool receiverChooses) {
    dispatch.protocol = protocol;
    dispatch.receiverChooses = receiverChooses;
}

int TransferStart(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts) {
    const ProtocolOperations* family = FamilyOf(dispatch.protocol);
    dispatch.family = family != nullptr ? family : &XYMODEM_OPERATIONS;
    dispatch.fileCount = 0;
    if (!dispatch.family->start(dispatch.protocol, path, data, size, facts)) {
        return 0;
    }
    dispatch.files[0] = Given(path, data, size, facts);
    dispatch.fileCount = 1;
    const auto deviceOutput = dispatch.startUp.deviceOutput;
    const uint32_t loadAddress = dispatch.startUp.loadAddress;
    dispatch.startUp = StartUpOptions{};
    dispatch.startUp.deviceOutput = deviceOutput;
    dispatch.startUp.loadAddress = loadAddress;
    dispatch.startUp.receiverChooses = dispatch.receiverChooses;
    PassStartUp();
    return 1;
}

int TransferAddFile(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts) {
    if (dispatch.fileCount == 0 || dispatch.fileCount >= BATCH_CAPACITY ||
        !dispatch.family->addFile(path, data, size, facts)) {
        return 0;
    }
    dispatch.files[dispatch.fileCount++] = Given(path, data, size, facts);
    return 1;
}

void TransferKeepInput() {
    dispatch.startUp.keepInput = true;
    PassStartUp();
}

void TransferFirstRequestTaken() {
    dispatch.startUp.keepInput = true;
    dispatch.startUp.requestTaken = true;
    PassStartUp();
}

void TransferAnnouncementTaken(TransferProtocol announced) {
    if (announced != dispatch.protocol && !dispatch.receiverChooses) {
        TransferKeepInput(); // not ours to answer: the family waits for its own request
        return;
    }
    if (FamilyOf(announced) != dispatch.family) {
        HandOverTo(announced);
        return;
    }
    TransferFirstRequestTaken();
}

void TransferBlockOneAtOnce() {
    dispatch.startUp.blockOneAtOnce = true;
    PassStartUp();
}

void TransferShowDeviceOutputWith(void (*deviceOutput)(uint8_t byte)) {
    dispatch.startUp.deviceOutput = deviceOutput;
    PassStartUp();
}

void TransferUseLoadAddress(uint32_t address) {
    dispatch.startUp.loadAddress = address;
}

void TransferStep() {
    dispatch.family->step();
    if (dispatch.family->view().status == TRANSFER_HANDED_OVER) {
        HandOverTo(dispatch.family->view().announcedProtocol);
    }
}

void TransferInterrupt() {
    dispatch.family->interrupt();
}

TransferView ViewTransfer() {
    return dispatch.family->view();
}

FileTimes ViewFileTimes(uint32_t index) {
    return dispatch.family->fileTimes(index);
}
