#pragma once
// Everything an application needs of the MLS library.
#include "mls/group.hpp"
#include "mls/key_package.hpp"
#include "mls/messages.hpp"
#include "mls/storage.hpp"
