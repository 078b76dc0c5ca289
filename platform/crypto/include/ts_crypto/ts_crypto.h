// The whole crypto layer.
#pragma once

#include "ts_crypto/block_cipher.h"
#include "ts_crypto/ctr.h"
#include "ts_crypto/hash.h"
#include "ts_crypto/hmac.h"
