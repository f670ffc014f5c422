// Whether a source holds a document the conversion library accepts, judged by the library from the
// source's first bytes. An answer of 0 says why: last error 0 when the library judged the bytes no
// document of its own, a reason when the add-in could not ask it. With isolation on, the library
// judges them in a helper process, and a library that fails there is a reason too.
#include "addin/last_error.h"
#include "extract/contract.h"
#include "extract/entries.h"
#include "extract/qeltext.h"
#include "isolation/isolation.h"

int32_t ADDIN_CALL Recognize(void* instance, HostSource* source, void* /*unused*/) {
    if (source == nullptr || source->Read == nullptr) return FailWith(ERROR_INVALID_PARAMETER, 0);
    unsigned char buffer[contract::kRecognitionBytes];
    const int32_t count = source->Read(source, buffer, contract::kRecognitionBytes);
    // A count the buffer cannot hold is a broken source; never hand it on as a length.
    if (count < 0 || count > contract::kRecognitionBytes)
        return FailWith(ADDIN_ERROR_SOURCE_BROKE_CONTRACT, 0);
    // The instance is looked for among the isolated ones by its address, and read only when it is
    // one of them (its settings and helpers): any other value will do.
    int32_t answer = 0;
    const DWORD reason = isolation::RecognizeIsolated(instance, buffer, count, &answer);
    if (reason == isolation::kInHostProcess) {
        answer = QelRecognizeDocument(buffer, count);
    } else if (reason != ERROR_SUCCESS) {
        return FailWith(reason, 0);
    }
    // The library may leave any last error behind; "not a document" is no failure of the add-in's.
    return answer != 0 ? 1 : FailWith(ERROR_SUCCESS, 0);
}
