#include "module_identity.h"

#include <cctype>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which they need.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "module_loader.h"
#include "wide_text.h"

// The SHA-256 fingerprint of the certificate the release signs the package with, in hexadecimal;
// empty in a build of no signed release.
#ifndef QELHOST_PACKAGE_SIGNER_SHA256
#define QELHOST_PACKAGE_SIGNER_SHA256 ""
#endif

namespace qelhost {
namespace {

// One string of the version resource. The string tables are named by language and code page: those
// the resource lists as its translations first, then the ones resource compilers write by default.
std::string VersionString(const std::vector<uint8_t>& block, const wchar_t* key) {
    std::vector<DWORD> tables;
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length)) {
        const auto* pairs = static_cast<const WORD*>(value);
        for (UINT i = 0; i + 1 < length / sizeof(WORD); i += 2)
            tables.push_back(static_cast<DWORD>(pairs[i]) << 16 | pairs[i + 1]);
    }
    for (DWORD table : {0x040904B0ul, 0x040904E4ul, 0x04090000ul}) tables.push_back(table);
    for (DWORD table : tables) {
        wchar_t folder[32];
        std::swprintf(folder, std::size(folder), L"\\StringFileInfo\\%04x%04x\\", unsigned{HIWORD(table)},
                      unsigned{LOWORD(table)});
        const std::wstring path = std::wstring(folder) + key;
        if (!VerQueryValueW(block.data(), path.c_str(), &value, &length) || length == 0) continue;
        std::wstring text(static_cast<const wchar_t*>(value), length);
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return hostkit::Narrow(text);
    }
    return "";
}

// A certificate's subject, most specific part first, as Windows names it.
std::string Subject(PCCERT_CONTEXT certificate) {
    DWORD form = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    const DWORD length = CertGetNameStringW(certificate, CERT_NAME_RDN_TYPE, 0, &form, nullptr, 0);
    if (length <= 1) return "";
    std::vector<wchar_t> name(length);
    CertGetNameStringW(certificate, CERT_NAME_RDN_TYPE, 0, &form, name.data(), length);
    return hostkit::Narrow(std::wstring(name.data(), length - 1));
}

// The certificate's SHA-256 fingerprint, as Windows computes it: the certificate's own property, or,
// where this Windows does not keep that property, its hash of the certificate's encoding.
std::string Fingerprint(PCCERT_CONTEXT certificate) {
    BYTE hash[32];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(certificate, CERT_SHA256_HASH_PROP_ID, hash, &size) ||
        size != sizeof hash) {
        size = sizeof hash;
        if (!CryptHashCertificate2(L"SHA256", 0, nullptr, certificate->pbCertEncoded,
                                   certificate->cbCertEncoded, hash, &size) ||
            size != sizeof hash) {
            return "";
        }
    }
    std::string text;
    for (BYTE byte : hash) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

// The signer WinVerifyTrust judged, from the provider data it kept: none when it stopped before it
// read the signer, as it does when the file's digest no longer matches.
PCCERT_CONTEXT VerifiedSigner(HANDLE state) {
    CRYPT_PROVIDER_DATA* provider = state != nullptr ? WTHelperProvDataFromStateData(state) : nullptr;
    CRYPT_PROVIDER_SGNR* signer =
        provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* certificate = signer != nullptr ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    return certificate != nullptr ? certificate->pCert : nullptr;
}

// The signer the file's embedded signature names, whatever Windows' verdict on it: the certificate
// its first signer info points at, found in the signature's own certificates.
void EmbeddedSigner(const std::wstring& path, SignatureVerdict* verdict) {
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message,
                          nullptr)) {
        return;
    }
    DWORD size = 0;
    if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size) && size != 0) {
        std::vector<uint8_t> signer(size);
        PCCERT_CONTEXT certificate = nullptr;
        if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, signer.data(), &size)) {
            certificate = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                     CERT_FIND_SUBJECT_CERT, signer.data(), nullptr);
        }
        if (certificate != nullptr) {
            verdict->signer = Subject(certificate);
            verdict->fingerprint = Fingerprint(certificate);
            CertFreeCertificateContext(certificate);
        }
    }
    CryptMsgClose(message);
    CertCloseStore(store, 0);
}

// WinVerifyTrust's answer on the file at `path`, with `flags` (WTD_HASH_ONLY_FLAG: the file's hash
// alone); `verdict`, when given, receives the signer it judged.
long VerifyTrust(const std::wstring& path, DWORD flags, SignatureVerdict* verdict) {
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = flags;
    const long result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (verdict != nullptr) {
        if (PCCERT_CONTEXT signer = VerifiedSigner(data.hWVTStateData)) {
            verdict->signer = Subject(signer);
            verdict->fingerprint = Fingerprint(signer);
        }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result;
}

}  // namespace

FileVersion SystemFileVersion(const std::string& path) {
    FileVersion version;
    const std::wstring wide = hostkit::Widen(path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
    if (size == 0) return version;
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoW(wide.c_str(), 0, size, block.data())) return version;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return version;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    char number[48];
    std::snprintf(number, sizeof number, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS),
                  LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                  LOWORD(fixed->dwFileVersionLS));
    version.present = true;
    version.number = number;
    version.description = VersionString(block, L"FileDescription");
    version.product = VersionString(block, L"ProductName");
    return version;
}

SignatureVerdict SystemSignatureVerdict(const std::string& path) {
    const std::wstring wide = hostkit::Widen(path);
    SignatureVerdict verdict;
    verdict.result = VerifyTrust(wide, 0, &verdict);
    verdict.hashResult =
        ChainOnlyResult(verdict.result) ? VerifyTrust(wide, WTD_HASH_ONLY_FLAG, nullptr) : verdict.result;
    if (verdict.signer.empty()) EmbeddedSigner(wide, &verdict);
    return verdict;
}

bool ChainOnlyResult(long result) {
    switch (static_cast<unsigned long>(result)) {
        case 0x800B0109UL:  // CERT_E_UNTRUSTEDROOT
        case 0x800B010AUL:  // CERT_E_CHAINING
        case 0x800B010DUL:  // CERT_E_UNTRUSTEDTESTROOT
        case 0x800B0101UL:  // CERT_E_EXPIRED
            return true;
    }
    return false;
}

namespace {

// The names winerror.h gives the codes WinVerifyTrust answers with, for a system that has no words
// for one (Wine has none for several).
const char* TrustResultName(unsigned long code) {
    switch (code) {
        case 0x800B0100UL: return "TRUST_E_NOSIGNATURE";
        case 0x80096010UL: return "TRUST_E_BAD_DIGEST";
        case 0x80096004UL: return "TRUST_E_CERT_SIGNATURE";
        case 0x80096002UL: return "TRUST_E_NO_SIGNER_CERT";
        case 0x80096003UL: return "TRUST_E_COUNTER_SIGNER";
        case 0x80096005UL: return "TRUST_E_TIME_STAMP";
        case 0x80096019UL: return "TRUST_E_BASIC_CONSTRAINTS";
        case 0x800B0111UL: return "TRUST_E_EXPLICIT_DISTRUST";
        case 0x800B0003UL: return "TRUST_E_SUBJECT_FORM_UNKNOWN";
        case 0x800B0004UL: return "TRUST_E_SUBJECT_NOT_TRUSTED";
        case 0x800B0109UL: return "CERT_E_UNTRUSTEDROOT";
        case 0x800B010AUL: return "CERT_E_CHAINING";
        case 0x800B010DUL: return "CERT_E_UNTRUSTEDTESTROOT";
        case 0x800B0101UL: return "CERT_E_EXPIRED";
        case 0x800B010CUL: return "CERT_E_REVOKED";
        case 0x800B0110UL: return "CERT_E_WRONG_USAGE";
        case 0x80092003UL: return "CRYPT_E_FILE_ERROR";
        case 0x8009200DUL: return "CRYPT_E_NO_MATCH";
        case 0x80091004UL: return "CRYPT_E_INVALID_MSG_TYPE";
        case 0x80093102UL: return "CRYPT_E_ASN1_EOD";
        case 0x80096001UL: return "TRUST_E_SYSTEM_ERROR";
        case 0x800B0001UL: return "TRUST_E_PROVIDER_UNKNOWN";
        case 0x800B0002UL: return "TRUST_E_ACTION_UNKNOWN";
    }
    return nullptr;
}

}  // namespace

std::string TrustResultText(long result) {
    const DWORD code = static_cast<DWORD>(result);
    char number[16];
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(code));
    const char* name = TrustResultName(code);
    const std::string hex = name != nullptr ? std::string(number) + " " + name : std::string(number);
    wchar_t text[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  0, text, static_cast<DWORD>(std::size(text)), nullptr);
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                          text[length - 1] == L'.' || text[length - 1] == L' ')) {
        --length;
    }
    if (length == 0) return hex + " (the system has no text for this code)";
    return hex + " (" + hostkit::Narrow(std::wstring(text, length)) + ")";
}

PackageSigner ThePackageSigner(bool ownFileSigned) {
    PackageSigner package;
    package.fingerprint = QELHOST_PACKAGE_SIGNER_SHA256;
    for (char& c : package.fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!package.fingerprint.empty()) {
        package.source = PackageSigner::Source::kBuiltIn;
        return package;
    }
    if (!ownFileSigned) return package;
    const SignatureVerdict own = SystemSignatureVerdict(hostkit::ProgramPath());
    if (!own.Intact()) {
        package.ownProblem =
            "this " + hostkit::ProgramName() +
            " is signed, but Windows rejects its signature: " + TrustResultText(own.hashResult);
        return package;
    }
    if (own.fingerprint.empty()) {
        package.ownProblem =
            "this " + hostkit::ProgramName() + " is signed, but Windows names no signer in it";
        return package;
    }
    package.fingerprint = own.fingerprint;
    package.source = PackageSigner::Source::kOwnSignature;
    return package;
}

}  // namespace qelhost
