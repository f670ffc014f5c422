// The stand-in conversion library's document format, for the tests and tools that make documents.
//
// A document is one header line and a payload:
//
//     QEL1[;answer=N][;status=N][;text=none][;text=partial][;checksum=none][;fault=KIND]
//         [;recognize-fault=KIND]\n<payload bytes>
//
// Recognition answers 1 for a document (or N with answer=N) and 0 for anything else. Conversion
// writes the payload, byte for byte, to the text file and answers 0 (or N with status=N); a
// negative status writes nothing, and text=none answers the status without making a text file.
// text=partial makes a negative status come after the text file was begun, as from a library that
// fails midway: the file is left holding half of the payload that the library's first read (of
// 64 KiB) took in.
// checksum=none leaves the journal's checksum 0, so that the conversion costs only its copy (for
// the benchmarks).
//
// Hostile documents: fault=KIND makes the conversion misbehave as a parser does on a damaged or
// hostile document, and recognize-fault=KIND makes recognition do so (it reads the options from the
// bytes it is given, so the header must end within the first 100 bytes). KIND is one of
//   crash           an access violation: a write through a null pointer (natively SIGSEGV)
//   stack-overflow  a recursion without end, which the compiler cannot fold into a loop
//   exit            exit(0), as a library that ends the process it runs in, with a code of success
//   hang            the call never returns
//   partial-crash   (conversion only) half of the payload of the first read written to the text
//                   file and flushed, the file held open, then an access violation
//   partial-hang    (conversion only) the same text written and held open, then the call never
//                   returns
// A kind the library does not know, or a partial kind asked of recognition, is ignored. Each of these
// ends or freezes the process that calls the library: only a host that converts in a helper process
// may be given such a document.
#ifndef QELTEXT_STANDIN_QEL_DOCUMENT_H
#define QELTEXT_STANDIN_QEL_DOCUMENT_H

#include <stddef.h>
#include <stdint.h>

#define QEL_MAGIC "QEL1"
#define QEL_MAGIC_LENGTH 4
#define QEL_MAX_HEADER 256

// Conversion failures of the stand-in's own, distinct from any status a document asks for.
#define QEL_STATUS_TEXT_PATH_EXISTS (-1001)  // a file was already at the text path
#define QEL_STATUS_UNREADABLE_DOCUMENT (-1002)
#define QEL_STATUS_NOT_A_DOCUMENT (-1003)
#define QEL_STATUS_UNWRITABLE_TEXT (-1004)

// The faults a document may ask for, by the names its options give them.
typedef enum QelFault {
    QEL_FAULT_NONE,
    QEL_FAULT_CRASH,
    QEL_FAULT_STACK_OVERFLOW,
    QEL_FAULT_EXIT,
    QEL_FAULT_HANG,
    QEL_FAULT_PARTIAL_CRASH,
    QEL_FAULT_PARTIAL_HANG,
    QEL_FAULT_KINDS
} QelFault;

static inline const char* QelFaultName(QelFault fault) {
    switch (fault) {
        case QEL_FAULT_CRASH: return "crash";
        case QEL_FAULT_STACK_OVERFLOW: return "stack-overflow";
        case QEL_FAULT_EXIT: return "exit";
        case QEL_FAULT_HANG: return "hang";
        case QEL_FAULT_PARTIAL_CRASH: return "partial-crash";
        case QEL_FAULT_PARTIAL_HANG: return "partial-hang";
        default: return "";
    }
}

// What the library saw of its calls, for tests to compare with what the add-in was given. One
// journal serves a process and the processes it starts that load the library too (the add-in's
// conversion helpers), so that a host reads there what the library saw in its helpers.
typedef struct QelStandInJournal {
    int32_t recognizeCalls;
    int32_t lastRecognizeCount;
    int32_t convertCalls;
    int32_t textPathExistedCalls;   // conversions called with a file already at the text path
    int64_t lastDocumentSize;       // bytes of the last document converted
    uint64_t lastDocumentChecksum;  // QelChecksum of those bytes
    int64_t lastTextSize;           // bytes the last conversion left in a text file; -1: no file left
} QelStandInJournal;

// A checksum that the library keeps of each document it converts, cheap enough not to show.
static inline uint64_t QelChecksumUpdate(uint64_t sum, const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) sum = (sum ^ bytes[i]) * 0x100000001B3ull;
    return sum;
}
#define QEL_CHECKSUM_SEED 0xCBF29CE484222325ull

#endif
