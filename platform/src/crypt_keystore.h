// Key containers as files in a user key store and a machine key store directory.
#pragma once

#include <string>

#include "pal/winbase.h"

namespace pal::keystore {

// Opens the container, or with `create` creates it; a null name is the calling user's default container.
// Gives ERROR_SUCCESS and the container's path, or the documented code:
//   ERROR_FILE_NOT_FOUND   the store does not exist
//   NTE_BAD_KEYSET         the container does not exist
//   NTE_EXISTS             the container already exists (creation is atomic: of racing creators one wins)
//   NTE_BAD_KEYSET_PARAM   the name is empty, not valid UTF-16, or could name something outside the store
DWORD AcquireContainer(bool machine, const WCHAR* name, bool create, std::string* path);

// The container name as UTF-8 text for the call journal; "(default)" for a null name.
std::string DescribeName(const WCHAR* name);

}  // namespace pal::keystore
