#pragma once
// A user's personal address book: backed up from the service into "Book.bin" of the user directory and
// pushed back from there on a restore, to another user when the restore names one; an empty file (the
// service had no book for the user) is not pushed. Its handler AddressBook and context
// AddressBookContext are those of every record that the service keeps once per user (user_record.h).
#include "vk_workmail/user_record.h"
