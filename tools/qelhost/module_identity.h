// What Windows itself says of a module file: its version resource (GetFileVersionInfoW and
// VerQueryValueW) and its Authenticode signature (WinVerifyTrust; the signer's subject from the
// provider data it keeps or, where it stopped before the signer, from the embedded signature as
// CryptQueryObject reads it; named by CertGetNameStringW). qelhost asks only of a file that the host
// kit's reader found sound, and never parses either structure itself: a second reader of them
// would drift from the system's and then tell an administrator something Windows does not believe.
#ifndef QELHOST_MODULE_IDENTITY_H
#define QELHOST_MODULE_IDENTITY_H

#include <string>

namespace qelhost {

// A module's version resource, as Windows reads it.
struct FileVersion {
    bool present = false;     // the file has a version resource with its fixed file information
    std::string number;       // the fixed file version: "1.1.0.0"
    std::string description;  // the FileDescription string, "" when there is none
    std::string product;      // the ProductName string, "" when there is none
};

#if defined(_WIN32)
// The version resource of the module at `path` (UTF-8); `present` false when it has none.
FileVersion SystemFileVersion(const std::string& path);

// Windows' verdict on the signature of the module at `path` (without a revocation check, which
// would need the network), and the subject of the certificate that signed it as Windows names it,
// most specific part first: "CN=..., O=..., C=...", or "" when Windows names no signer.
struct SignatureVerdict {
    long result = 0;  // WinVerifyTrust's answer: 0 when Windows verifies the signature
    std::string signer;
};
SignatureVerdict SystemSignatureVerdict(const std::string& path);
#endif

}  // namespace qelhost

#endif
