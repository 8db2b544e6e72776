// The Win32 subset that the module is written against, as this platform layer provides it.
#pragma once

#include "pal/winbase.h"
#include "pal/evntprov.h"
#include "pal/wincrypt.h"
#include "pal/bcrypt.h"
#include "pal/fileapi.h"
#include "pal/rpc.h"
#include "pal/rpcndr.h"
