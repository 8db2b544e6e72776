// Signature verification: signed index files and detached signatures.
#include "AgentExports.h"

BOOL KELMIndexFileVerification(LPCWSTR) { return FALSE; }

BOOL KELMSigVerification(const BYTE*, DWORD, const BYTE*, DWORD, int) { return FALSE; }
