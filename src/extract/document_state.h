// The record of one open document, in host memory from OpenDocument until CloseDocument.
#ifndef QELALTF_EXTRACT_DOCUMENT_STATE_H
#define QELALTF_EXTRACT_DOCUMENT_STATE_H

#include "addin_interface.h"
#include "isolation/isolation.h"
#include "platform/win32.h"

// Open: a valid textFile, the reserved file on disk at textPath and the text file beside it (the
// same name with ".txt"). Empty: textFile is INVALID_HANDLE_VALUE, no file of the document is left,
// and failure tells why.
struct DocumentState {
    HANDLE textFile;          // open for reading, or INVALID_HANDLE_VALUE
    char textPath[MAX_PATH];  // the name reserved for the text file; empty until made
    int32_t readFailed;       // set by a failed ReadText so that the next call ends the text
    int32_t carriedByte;      // the byte read past the last chunk, which begins the next; or kNoCarriedByte
    DWORD failure;            // why the state is empty: the reason ReadText gives; 0 while open
    // With isolation on, the helper taken for the document and its workspace, during OpenDocument
    // alone: kept here rather than on the stack, beside the spool's buffer.
    isolation::Lease lease;
};

constexpr int32_t kNoCarriedByte = -1;

#endif
