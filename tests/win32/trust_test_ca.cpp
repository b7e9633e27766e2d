// Test tool for the Windows build under Wine: adds the loopback test CA to (or removes it from)
// the machine root store of the test's own Wine prefix.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const std::wstring action = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), {});
    if (der.empty()) return 3;
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                       CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store == nullptr) return 4;
    int result = 0;
    if (action == L"add") {
        if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                reinterpret_cast<const BYTE*>(der.data()),
                                                static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            result = 5;
        }
    } else {
        PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
        PCCERT_CONTEXT found =
            wanted == nullptr ? nullptr
                              : ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                             CERT_FIND_EXISTING, wanted, nullptr);
        if (found != nullptr) ::CertDeleteCertificateFromStore(found);  // frees found
        if (wanted != nullptr) ::CertFreeCertificateContext(wanted);
    }
    ::CertCloseStore(store, 0);
    return result;
}
