#include "module_identity.h"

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

#include "wide_text.h"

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

// The signer WinVerifyTrust judged, from the provider data it kept: none when it stopped before it
// read the signer, as it does when the file's digest no longer matches.
std::string VerifiedSigner(HANDLE state) {
    CRYPT_PROVIDER_DATA* provider = state != nullptr ? WTHelperProvDataFromStateData(state) : nullptr;
    CRYPT_PROVIDER_SGNR* signer =
        provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* certificate = signer != nullptr ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    return certificate != nullptr && certificate->pCert != nullptr ? Subject(certificate->pCert) : "";
}

// The signer the file's embedded signature names, whatever Windows' verdict on it: the certificate
// its first signer info points at, found in the signature's own certificates.
std::string EmbeddedSigner(const std::wstring& path) {
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message,
                          nullptr)) {
        return "";
    }
    std::string subject;
    DWORD size = 0;
    if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size) && size != 0) {
        std::vector<uint8_t> signer(size);
        PCCERT_CONTEXT certificate = nullptr;
        if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, signer.data(), &size)) {
            certificate = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                     CERT_FIND_SUBJECT_CERT, signer.data(), nullptr);
        }
        if (certificate != nullptr) {
            subject = Subject(certificate);
            CertFreeCertificateContext(certificate);
        }
    }
    CryptMsgClose(message);
    CertCloseStore(store, 0);
    return subject;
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
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wide.c_str();
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    SignatureVerdict verdict;
    verdict.result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    verdict.signer = VerifiedSigner(data.hWVTStateData);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (verdict.signer.empty()) verdict.signer = EmbeddedSigner(wide);
    return verdict;
}

}  // namespace qelhost
