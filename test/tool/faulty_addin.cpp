// An add-in that breaks one rule on purpose, chosen by QELHOST_FAULT, so that the tests can show
// that `qelhost check` catches each kind of imbalance. Without a fault it behaves: its text is
// one chunk of kTextBytes letters.
//   leak      CloseDocument keeps the document's block
//   file      OpenDocument leaves a file in the temporary directory
//   oversize  the text comes as one chunk of ADDIN_MAX_CHUNK + 1 bytes
//   split     the text is one character of code page 932 (0x88 0x9F) cut between two chunks
//   crash     Recognize writes through a null pointer
//   hang      Recognize never returns
//   fastfail  Recognize fails as the add-in's stack guard does when a frame's guard was overwritten:
//             on Windows a fast fail with FAST_FAIL_STACK_COOKIE_CHECK_FAILURE (STATUS_STACK_BUFFER_
//             OVERRUN, 0xC0000409), which no handler sees; natively the stack protector's own
//             failure (__stack_chk_fail, which aborts)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "addin_interface.h"
#include "extract/contract.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define FAULTY_EXPORT __declspec(dllexport)
#else
#define FAULTY_EXPORT __attribute__((visibility("default")))
#include <unistd.h>
#endif

#if !defined(_WIN32)
// The stack protector's failure, which the C library provides.
extern "C" [[noreturn]] void __stack_chk_fail(void);
#endif

namespace {

constexpr int32_t kTextBytes = 1000;

struct Document {
    int32_t chunksDelivered;
};

// Waits a while, as a call that never returns does.
void Pause() {
#if defined(_WIN32)
    Sleep(100);
#else
    usleep(100000);
#endif
}

// The end of a process whose stack guard was found overwritten, as the add-in's own check ends it.
[[noreturn]] void StackGuardFailure() {
#if defined(_WIN32)
    // __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE), which the MinGW-w64 headers do not provide.
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
        __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE) : "memory");
    }
    TerminateProcess(GetCurrentProcess(), 0xC0000409u /* STATUS_STACK_BUFFER_OVERRUN */);
    __builtin_unreachable();
#else
    __stack_chk_fail();
#endif
}

bool Fault(const char* name) {
    const char* chosen = getenv("QELHOST_FAULT");
    return chosen != nullptr && strcmp(chosen, name) == 0;
}

std::string TempDirectory() {
#if defined(_WIN32)
    char path[MAX_PATH];
    DWORD length = GetTempPathA(MAX_PATH, path);
    return std::string(path, length < MAX_PATH ? length : 0);
#else
    const char* directory = getenv("TMPDIR");
    return std::string(directory != nullptr ? directory : "/tmp") + "/";
#endif
}

HostServices* ADDIN_CALL CreateInstance(HostServices* services, void*) {
    auto* instance = static_cast<HostServices*>(services->Allocate(services, sizeof(HostServices)));
    if (instance != nullptr) *instance = *services;
    return instance;
}

int32_t ADDIN_CALL Recognize(void*, HostSource* source, void*) {
    if (Fault("crash")) {
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    while (Fault("hang")) Pause();
    if (Fault("fastfail")) StackGuardFailure();
    unsigned char buffer[contract::kRecognitionBytes];
    return source->Read(source, buffer, contract::kRecognitionBytes) > 0 ? 1 : 0;
}

DocumentState* ADDIN_CALL OpenDocument(HostServices* services, HostSource* source, void*, void*) {
    unsigned char block[contract::kSpoolBlock];
    while (source->Read(source, block, contract::kSpoolBlock) == contract::kSpoolBlock) {
    }
    if (Fault("file")) {
        FILE* left = fopen((TempDirectory() + "qel0BAD.tmp").c_str(), "wb");
        if (left != nullptr) fclose(left);
    }
    auto* document = static_cast<Document*>(services->Allocate(services, sizeof(Document)));
    if (document != nullptr) document->chunksDelivered = 0;
    return reinterpret_cast<DocumentState*>(document);
}

int32_t ADDIN_CALL CloseDocument(HostServices* services, DocumentState* state) {
    if (!Fault("leak")) services->Release(services, state);
    return 1;
}

int32_t ADDIN_CALL ReadText(HostServices* services, DocumentState* state, TextChunk* chunk) {
    auto* document = reinterpret_cast<Document*>(state);
    const bool split = Fault("split");
    if (document->chunksDelivered == (split ? 2 : 1)) {
        chunk->length = 0;
        return 1;
    }
    int32_t length = Fault("oversize") ? ADDIN_MAX_CHUNK + 1 : kTextBytes;
    if (split) length = 1;
    auto* block = static_cast<unsigned char*>(services->Allocate(services, static_cast<uint32_t>(length)));
    chunk->data = block;
    if (block == nullptr) return 0;
    memset(block, 'x', static_cast<size_t>(length));
    if (split) block[0] = document->chunksDelivered == 0 ? 0x88 : 0x9F;
    chunk->length = length;
    ++document->chunksDelivered;
    return 1;
}

int32_t ADDIN_CALL DestroyInstance(HostServices* instance) {
    instance->Release(instance, instance);
    return 1;
}

int32_t ADDIN_CALL Noop(void*) {
    return 1;
}

}  // namespace

extern "C" FAULTY_EXPORT AddinInterface* ADDIN_CALL GetAddinInterface(AddinInterface* table) {
    *table = AddinInterface{CreateInstance, Recognize,       OpenDocument, CloseDocument,
                            ReadText,       DestroyInstance, Noop};
    return table;
}
