#pragma once
// A user's profile: backed up from the service into "Profile.bin" of the user directory and pushed
// back from there on a restore, as stored; an empty file (the service had no profile for the user) is
// not pushed. Its handler Profile and context ProfileContext are those of every record that the
// service keeps once per user (user_record.h).
#include "vk_workmail/user_record.h"
