#pragma once
// Joining a group from a Welcome (StagedWelcome lives beside Group).
#include "mls/group.hpp"
