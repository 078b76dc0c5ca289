// Hash functions of the crypto layer: one interface, several backings.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ts_crypto {

class hmac;

// A hash function: init(), any number of update() calls, final() writes hashsize() / 8 bytes.
// update() or final() without a preceding init() throws std::logic_error; after final() the
// next message starts with init() again.
class hash_function {
 public:
  virtual ~hash_function();
  hash_function(const hash_function&) = delete;
  hash_function& operator=(const hash_function&) = delete;

  void init();
  void update(const unsigned char* data, size_t len);
  void final(unsigned char* out);
  // Output length in bits.
  virtual size_t hashsize() const = 0;

  // One-shot forms: init, one update, final.
  void digest(const unsigned char* data, size_t len, unsigned char* out);
  std::vector<unsigned char> digest(const std::string& data);

 protected:
  hash_function() = default;

 private:
  virtual void do_init() = 0;
  virtual void do_update(const unsigned char* data, size_t len) = 0;
  virtual void do_final(unsigned char* out) = 0;
  bool started_ = false;
};

namespace detail {

struct evp_hash_state;
struct botan_hash_state;
struct skein256_state;

// Digests of the OpenSSL library context of this layer.
class evp_hash : public hash_function {
 public:
  ~evp_hash() override;
  size_t hashsize() const override;

 protected:
  evp_hash(const char* name, bool gost, size_t bits);

 private:
  void do_init() override;
  void do_update(const unsigned char* data, size_t len) override;
  void do_final(unsigned char* out) override;
  friend class ts_crypto::hmac;
  const char* name_;
  bool gost_;
  size_t bits_;
  std::unique_ptr<evp_hash_state> state_;
};

// Digests of Botan.
class botan_hash : public hash_function {
 public:
  ~botan_hash() override;
  size_t hashsize() const override;

 protected:
  botan_hash(const char* name, size_t bits);

 private:
  void do_init() override;
  void do_update(const unsigned char* data, size_t len) override;
  void do_final(unsigned char* out) override;
  size_t bits_;
  std::unique_ptr<botan_hash_state> state_;
};

}  // namespace detail

class sha1 final : public detail::evp_hash {
 public:
  sha1();
};

class sha224 final : public detail::evp_hash {
 public:
  sha224();
};

class sha256 final : public detail::evp_hash {
 public:
  sha256();
};

class sha512 final : public detail::evp_hash {
 public:
  sha512();
};

class md5 final : public detail::evp_hash {
 public:
  md5();
};

// GOST R 34.11-2012 of 256 or 512 bits; any other size throws std::runtime_error.
class streebog final : public detail::evp_hash {
 public:
  explicit streebog(size_t bits);
};

// BLAKE2b of 256 or 512 bits; any other size throws std::runtime_error.
class blake2b final : public detail::botan_hash {
 public:
  explicit blake2b(size_t bits);
};

// Skein-512 with 512-bit output.
class skein512 final : public detail::botan_hash {
 public:
  skein512();
};

// Skein-256 (Skein 1.3) with 256-bit output.
class skein256 final : public hash_function {
 public:
  skein256();
  ~skein256() override;
  size_t hashsize() const override { return 256; }

 private:
  void do_init() override;
  void do_update(const unsigned char* data, size_t len) override;
  void do_final(unsigned char* out) override;
  std::unique_ptr<detail::skein256_state> state_;
};

}  // namespace ts_crypto
