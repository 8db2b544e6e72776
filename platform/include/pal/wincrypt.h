// CryptoAPI subset: DER decoding of public key information, key containers, RSA public key import and export.
#pragma once

#include "pal/winbase.h"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef UINT ALG_ID;

typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} CRYPT_OBJID_BLOB, CRYPT_INTEGER_BLOB, CRYPT_DATA_BLOB, *PCRYPT_OBJID_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef LPVOID(WINAPI* PFN_CRYPT_ALLOC)(size_t cbSize);
typedef VOID(WINAPI* PFN_CRYPT_FREE)(LPVOID pv);

typedef struct _CRYPT_DECODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
} CRYPT_DECODE_PARA, *PCRYPT_DECODE_PARA;

typedef struct _PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

typedef struct _RSAPUBKEY {
    DWORD magic;
    DWORD bitlen;
    DWORD pubexp;
} RSAPUBKEY;

#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u
#define X509_PUBLIC_KEY_INFO ((LPCSTR)8)
#define szOID_RSA_RSA "1.2.840.113549.1.1.1"

#define PROV_RSA_FULL 1u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_MACHINE_KEYSET 0x00000020u

#define PUBLICKEYBLOB 0x6u
#define CUR_BLOB_VERSION 2u
#define CALG_RSA_KEYX 0x0000A400u

#define NTE_BAD_UID ((HRESULT)0x80090001)
#define NTE_BAD_KEY ((HRESULT)0x80090003)
#define NTE_BAD_DATA ((HRESULT)0x80090005)
#define NTE_BAD_ALGID ((HRESULT)0x80090008)
#define NTE_BAD_FLAGS ((HRESULT)0x80090009)
#define NTE_BAD_TYPE ((HRESULT)0x8009000A)
#define NTE_NO_MEMORY ((HRESULT)0x8009000E)
#define NTE_EXISTS ((HRESULT)0x8009000F)
#define NTE_BAD_PROV_TYPE ((HRESULT)0x80090014)
#define NTE_BAD_KEYSET ((HRESULT)0x80090016)
#define NTE_PROV_TYPE_NOT_DEF ((HRESULT)0x80090017)
#define NTE_KEYSET_NOT_DEF ((HRESULT)0x80090019)
#define NTE_BAD_KEYSET_PARAM ((HRESULT)0x8009001F)

#define CRYPT_E_ASN1_EOD ((HRESULT)0x80093102)
#define CRYPT_E_ASN1_CORRUPT ((HRESULT)0x80093103)
#define CRYPT_E_ASN1_LARGE ((HRESULT)0x80093104)
#define CRYPT_E_ASN1_BADTAG ((HRESULT)0x8009310B)
#define CRYPT_E_ASN1_RULE ((HRESULT)0x8009310D)
#define CRYPT_E_ASN1_NOEOD ((HRESULT)0x80093202)

PAL_BEGIN_C
WINBASEAPI BOOL WINAPI CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                                           DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara,
                                           void* pvStructInfo, DWORD* pcbStructInfo);
WINBASEAPI BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                            DWORD dwProvType, DWORD dwFlags);
WINBASEAPI BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
WINBASEAPI BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                                PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey);
WINBASEAPI BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                                      BYTE* pbData, DWORD* pdwDataLen);
WINBASEAPI BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey);
PAL_END_C
