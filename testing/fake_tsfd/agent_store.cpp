/*
 * Keeps directory trees as plain files: it copies them into a root, lists them, and packs them
 * into one archive file or unpacks them again. copy_into first builds a full plan of the source,
 * then checks it against the target, and only then writes. pack_tree and unpack_tree share one
 * format, a magic line, a description line, "D" and "F" entries and a closing "END". Archive paths
 * are handled as lists of components that must pass is_safe_component, which keeps them below the
 * root. Refusals are thrown as AgentError with code 1.
 */
#include "agent_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "agent_args.h"

namespace fake_tsfd {
namespace {

constexpr const char* pack_magic = "FAKE TSFD ARCHIVE 1";

[[noreturn]] void refuse(const std::string& message) {
  throw AgentError(1, message);
}

// One directory to create or file to copy; components is the place below the target root. source
// stays empty for the parent directories that copy_into adds itself.
struct PlanItem {
  std::vector<std::string> components;
  bool directory;
  fs::path source;
};

fs::path under(const fs::path& root, const std::vector<std::string>& components) {
  fs::path result = root;
  for (const std::string& component : components) result /= component;
  return result;
}

std::vector<fs::path> sorted_children(const fs::path& directory) {
  std::vector<fs::path> children;
  for (fs::directory_iterator it(directory), end; it != end; ++it) children.push_back(it->path());
  // Directory iteration has no defined order; sorting makes plans and packed files come out the
  // same for the same tree.
  std::sort(children.begin(), children.end());
  return children;
}

void plan_tree(const fs::path& source, const std::vector<std::string>& components, bool follow,
               std::vector<PlanItem>& plan, CopyStats& stats) {
  // Only the top of a copy may be a symbolic link that is followed. The recursion passes false, so
  // links further down are reported, counted as skipped and not copied.
  const fs::file_status status = follow ? fs::status(source) : fs::symlink_status(source);
  if (fs::is_directory(status)) {
    // Parents enter the plan before their children, which lets copy_into create one level at a
    // time. With empty components the source stands for the root itself and gets no entry.
    if (!components.empty()) plan.push_back({components, true, source});
    for (const fs::path& child : sorted_children(source)) {
      const std::string name = child.filename().string();
      if (!is_safe_component(name)) refuse("unsafe name in the tree: '" + child.string() + "'");
      std::vector<std::string> below = components;
      below.push_back(name);
      plan_tree(child, below, false, plan, stats);
    }
  } else if (fs::is_regular_file(status)) {
    if (components.empty()) refuse("not a directory: '" + source.string() + "'");
    plan.push_back({components, false, source});
  } else if (!fs::exists(status)) {
    refuse("not found: '" + source.string() + "'");
  } else {
    std::cout << "Skipped (not a regular file or directory): " << source.string() << std::endl;
    ++stats.skipped;
  }
}

// Changes nothing, so a conflict is found before the first write. Parent directories are plan
// items of their own, so a symbolic link at any level below the root is noticed, not just one at
// the end of a path.
void check_plan(const fs::path& root, const std::vector<PlanItem>& plan) {
  for (const PlanItem& item : plan) {
    const fs::path target = under(root, item.components);
    const fs::file_status status = fs::symlink_status(target);
    if (fs::is_symlink(status)) refuse("symbolic link in the way: '" + target.string() + "'");
    // Nothing there yet, so nothing to conflict with; a file over a file and a directory over a
    // directory pass as well.
    if (!fs::exists(status)) continue;
    if (item.directory && !fs::is_directory(status))
      refuse("a file stands where a directory goes: '" + target.string() + "'");
    if (!item.directory && !fs::is_regular_file(status)) {
      refuse("a directory stands where a file goes: '" + target.string() + "'");
    }
  }
}

// Writes depth first with each directory ahead of its contents. A file is a line such as "F 5
// a/b.txt" followed by exactly 5 raw bytes and no separator, so the size is what tells the reader
// where the next entry begins.
void write_entries(std::ostream& out, const fs::path& directory, const std::string& prefix) {
  for (const fs::path& child : sorted_children(directory)) {
    const std::string path = prefix + child.filename().string();
    const fs::file_status status = fs::symlink_status(child);
    if (fs::is_directory(status)) {
      out << "D " << path << '\n';
      write_entries(out, child, path + "/");
    } else if (fs::is_regular_file(status)) {
      const std::uintmax_t size = fs::file_size(child);
      out << "F " << size << ' ' << path << '\n';
      std::ifstream in(child.string(), std::ios::binary);
      if (!in.is_open()) refuse("cannot read '" + child.string() + "'");
      // Inserting an empty stream buffer sets the output's failbit, which would make the whole
      // archive look unwritable because of one empty file.
      if (size > 0) out << in.rdbuf();
    }
  }
}

std::vector<std::string> safe_components(const std::string& path) {
  std::vector<std::string> components = split_archive_path(path);
  for (const std::string& component : components) {
    if (!is_safe_component(component)) refuse("unsafe archive path '" + path + "'");
  }
  return components;
}

// Writes `file` through a temporary file beside it that replaces it once complete.
void write_through_partial(const fs::path& file, const std::function<void(std::ostream&)>& fill) {
  // Placed beside the target so that the rename stays within one file system and the old file
  // remains until the new one is complete.
  const fs::path partial = file.string() + ".partial";
  {
    std::ofstream out(partial.string(), std::ios::binary | std::ios::trunc);
    if (out.is_open()) fill(out);
    // Closing flushes the buffered data, so the test below also notices write errors that appear
    // only then. A file that could not be opened ends there too.
    out.close();
    if (!out) {
      // A failed removal is ignored, so that the caller gets the write error.
      boost::system::error_code ignored;
      fs::remove(partial, ignored);
      refuse("cannot write '" + file.string() + "'");
    }
  }
  fs::rename(partial, file);
}

}  // namespace

bool has_control_character(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast lets UTF-8 names through.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool is_safe_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && !has_control_character(name);
}

// Repeated and trailing slashes are dropped: "a//b/" gives "a" and "b". A leading slash, "." and
// ".." are refused, not resolved.
std::vector<std::string> split_archive_path(const std::string& path) {
  if (has_control_character(path)) refuse("control character in archive path '" + path + "'");
  if (path.empty()) refuse("empty archive path");
  if (path[0] == '/') refuse("archive path must be relative: '" + path + "'");
  std::vector<std::string> components;
  std::string component;
  std::istringstream in(path);
  while (std::getline(in, component, '/')) {
    if (component.empty()) continue;
    if (component == "." || component == "..")
      refuse("archive path may not hold '.' or '..': '" + path + "'");
    if (!is_safe_component(component)) refuse("unsafe archive path '" + path + "'");
    components.push_back(component);
  }
  if (components.empty()) refuse("empty archive path '" + path + "'");
  return components;
}

std::string join_archive_path(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& component : components) path += (path.empty() ? "" : "/") + component;
  return path;
}

void copy_into(const fs::path& source, const fs::path& root, const std::vector<std::string>& components,
               bool follow_top, CopyStats& stats) {
  std::vector<PlanItem> plan;
  // Adds the parents of the destination: for a/b/c these are a and a/b, while plan_tree adds a/b/c
  // itself. Empty components skip this loop, and the source's contents land directly in root.
  for (std::size_t i = 1; i < components.size(); ++i) {
    plan.push_back(
        {std::vector<std::string>(components.begin(), components.begin() + static_cast<long>(i)), true, {}});
  }
  plan_tree(source, components, follow_top, plan, stats);
  check_plan(root, plan);
  for (const PlanItem& item : plan) {
    const fs::path target = under(root, item.components);
    if (item.directory) {
      // An existing directory is kept along with its other entries, so a copy merges into what is
      // there.
      if (!fs::exists(target)) fs::create_directory(target);
    } else {
      // A new file in place of the old one, so that a second link to the old one stays as it was.
      if (fs::exists(fs::symlink_status(target))) fs::remove(target);
      fs::copy_file(item.source, target);
      ++stats.files;
      stats.bytes += fs::file_size(target);
    }
  }
}

std::vector<std::string> list_tree(const fs::path& root) {
  // Pairs of path and line, so that the sort goes by path and not by the leading "d" or "f".
  std::vector<std::pair<std::string, std::string>> entries;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const std::string path = fs::relative(it->path(), root).generic_string();
    const fs::file_status status = fs::symlink_status(it->path());
    if (fs::is_directory(status)) {
      entries.emplace_back(path, "d " + path);
    } else if (fs::is_regular_file(status)) {
      entries.emplace_back(path, "f " + std::to_string(fs::file_size(it->path())) + " " + path);
    }
  }
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> lines;
  for (const auto& entry : entries) lines.push_back(entry.second);
  return lines;
}

void pack_tree(const fs::path& root, const std::string& description, const fs::path& file) {
  // The description takes exactly one line in the format; a line end in it would make unpack_tree
  // read the rest as an entry.
  if (description.find('\n') != std::string::npos) refuse("archive description holds a line end");
  write_through_partial(file, [&](std::ostream& out) {
    out << pack_magic << '\n' << description << '\n';
    write_entries(out, root, "");
    out << "END\n";
  });
}

// Returns the description once "END" is reached with nothing after it. Each break leads to the
// "damaged" error at the bottom, as does a file that stops before "END". Entries unpacked before
// an error stay in root.
std::string unpack_tree(const fs::path& file, const fs::path& root) {
  std::ifstream in(file.string(), std::ios::binary);
  if (!in) refuse("cannot open the archive file '" + file.string() + "'");
  std::string line;
  std::string description;
  if (!std::getline(in, line) || line != pack_magic || !std::getline(in, description)) {
    refuse("not an archive of this agent: '" + file.string() + "'");
  }
  while (std::getline(in, line)) {
    if (line == "END") {
      if (in.peek() != std::char_traits<char>::eof()) break;
      return description;
    }
    if (line.rfind("D ", 0) == 0) {
      fs::create_directories(under(root, safe_components(line.substr(2))));
      continue;
    }
    // In "F 5 a/b.txt" this finds position 3, so the size is "5" and the path starts at 4. Later
    // blanks belong to the path, so names may contain them.
    const auto blank = line.find(' ', 2);
    if (line.rfind("F ", 0) != 0 || blank == std::string::npos) break;
    const std::string size_text = line.substr(2, blank - 2);
    // Digits only and at most 15 of them, so that stoull below can neither throw nor overflow.
    if (size_text.empty() || size_text.size() > 15 ||
        size_text.find_first_not_of("0123456789") != std::string::npos)
      break;
    const std::vector<std::string> components = safe_components(line.substr(blank + 1));
    const fs::path target = under(root, components);
    fs::create_directories(target.parent_path());
    std::ofstream out(target.string(), std::ios::binary | std::ios::trunc);
    char buffer[65536];
    for (std::uint64_t left = std::stoull(size_text); left > 0;) {
      const auto chunk = static_cast<std::streamsize>(std::min<std::uint64_t>(left, sizeof buffer));
      // A short read means that the archive ends inside this file's data.
      if (!in.read(buffer, chunk)) refuse("damaged archive file '" + file.string() + "'");
      out.write(buffer, chunk);
      left -= static_cast<std::uint64_t>(chunk);
    }
    if (!out) refuse("cannot write '" + target.string() + "'");
  }
  refuse("damaged archive file '" + file.string() + "'");
}

// Creates a directory with a random name under parent, which is made first if necessary; each %
// becomes a random hexadecimal digit.
ScratchDirectory::ScratchDirectory(const fs::path& parent) {
  fs::create_directories(parent);
  path_ = parent / fs::unique_path("%%%%-%%%%-%%%%-%%%%");
  fs::create_directory(path_);
}

ScratchDirectory::~ScratchDirectory() {
  // The overload with an error code is used because a destructor must not throw; a failed clean-up
  // is ignored.
  boost::system::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Returns the SHA-256 as 32 raw bytes, not as hexadecimal text, so the string may contain zero
// bytes.
std::string file_digest(const fs::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  if (!in) refuse("cannot read '" + file.string() + "'");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) refuse("digest unavailable");
  char buffer[65536];
  // The last, shorter read fails but still delivers data, hence the gcount test. A file of 70000
  // bytes gives 65536, then 4464 from a failed read, then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  if (!in) refuse("cannot read '" + file.string() + "'");
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces the file as a whole through write_through_partial, so a failed write leaves the earlier
// content in place.
void write_file(const fs::path& file, const std::string& content) {
  write_through_partial(file, [&](std::ostream& out) { out << content; });
}

}  // namespace fake_tsfd
