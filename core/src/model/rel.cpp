/*
 * Converts rels to server paths and local paths and back, and judges whether names are usable,
 * working on text alone without looking at the disk. The safety check and the building of local
 * paths share one splitter, and the UTF-8 check and the Windows name check share one decoder. A
 * rel cut from a server path comes out unchecked and has to pass `is_safe_rel` or `local_path`
 * before it names a local file. Functions that return a view point into the caller's text, which
 * must outlive the result.
 */
#include "model/rel.h"

#include <vector>

namespace zorv {

std::string_view parent_rel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view name_of_rel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  // For a rel ending in "/" this is substr(size), which is allowed and gives an empty name.
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

bool rel_in_subtree(std::string_view rel, std::string_view root) {
  if (root.empty() || rel == root) return true;
  // The size test comes first because it keeps rel[root.size()] in range. The "/" test keeps
  // siblings apart: "a/bc" begins with "a/b" but has "c" at index 3, so it is not in that
  // sub-tree.
  return rel.size() > root.size() && rel.substr(0, root.size()) == root && rel[root.size()] == '/';
}

std::string join_rel(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

namespace {
// Turns the server root "/" into an empty view, which is why both callers treat an empty folder as
// the root.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

std::string remote_path_of(std::string_view folder, std::string_view rel) {
  folder = strip_trailing_slashes(folder);
  if (folder.empty()) return "/" + std::string(rel);
  // Without this case the pair folder itself would come out with a trailing slash, "/Docs/" in
  // place of "/Docs".
  if (rel.empty()) return std::string(folder);
  std::string out(folder);
  out += '/';
  out += rel;
  return out;
}

std::optional<std::string> rel_of_remote_path(std::string_view folder, std::string_view path) {
  folder = strip_trailing_slashes(folder);
  if (folder.empty()) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Under the root every path has a rel, so this branch never returns nothing; "//x" and "x"
    // both give "x".
    return std::string(path);
  }
  if (path == folder) return std::string();
  // Guards the index path[folder.size()] below; a path this short that isn't the folder itself
  // cannot lie under it.
  if (path.size() <= folder.size()) return std::nullopt;
  if (path.substr(0, folder.size()) == folder && path[folder.size()] == '/') {
    // Drops exactly one separator: "/Docs/" gives the empty rel, while "/Docs//a" gives "/a",
    // which `is_safe_rel` refuses for its empty first piece.
    return std::string(path.substr(folder.size() + 1));
  }
  return std::nullopt;
}

namespace {
template <class F>
void for_each_piece(std::string_view rel, F&& f) {
  size_t start = 0;
  // The comparison includes the end so that a trailing slash yields a last empty piece: "a/" gives
  // "a", then "" at start 2. An empty rel likewise yields one empty piece.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    f(rel.substr(start, slash - start));
    start = slash + 1;
  }
}
}  // namespace

bool is_safe_rel(std::string_view rel) {
  // Has to come before the split, whose single empty piece would make the pair folder itself look
  // unsafe.
  if (rel.empty()) return true;
  bool safe = true;
  for_each_piece(rel, [&](std::string_view piece) {
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != piece.npos) {
      safe = false;
    }
  });
  return safe;
}

std::optional<std::filesystem::path> local_path(const std::filesystem::path& folder,
                                                std::string_view rel) {
  std::filesystem::path out = folder;
  bool safe = true;
  for_each_piece(rel, [&](std::string_view piece) {
    // More lenient than `is_safe_rel`: empty pieces are skipped, so "a//b" and "a/b/" lead to the
    // same place as "a/b", and a leading slash cannot replace the folder.
    if (piece.empty()) return;
    if (piece == "." || piece == ".." || piece.find('\0') != piece.npos) {
      safe = false;
      return;
    }
    out /= std::string(piece);
  });
  // The split always runs to the end, so `out` may hold a partial path by now; it must not be
  // returned.
  if (!safe) return std::nullopt;
  return out;
}

namespace {
// The meaningful components of a path: the root (when absolute) and the names, with
// "." components and repeated separators dropped.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    // A path with a trailing slash iterates with an empty last component; dropping it makes
    // "/home/u/Docs/" match "/home/u/Docs".
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}
}  // namespace

std::optional<std::string> rel_of_local_path(const std::filesystem::path& folder,
                                             const std::filesystem::path& path) {
  std::vector<std::string> f = components(folder);
  std::vector<std::string> p = components(path);
  if (p.size() < f.size()) return std::nullopt;
  for (size_t i = 0; i < f.size(); ++i) {
    // Components are compared whole, so "Docs2" does not pass for "Docs". A ".." is kept as an
    // ordinary name, not resolved.
    if (f[i] != p[i]) return std::nullopt;
  }
  std::string rel;
  for (size_t i = f.size(); i < p.size(); ++i) {
    // Only the components below the folder are checked, since they alone end up in the rel.
    if (!is_valid_utf8(p[i])) return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += p[i];
  }
  return rel;
}

namespace {
// Decodes one UTF-8 scalar value at s[i]; returns its length, 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, char32_t& out) {
  // char may be signed, in which case bytes from 0x80 up would be negative and pass the ASCII test
  // below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  char32_t min;
  if (c < 0x80) {
    out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, out = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, out = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, out = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
  // it. The caller must pass an index below the size.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    out = (out << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. The bytes C0 80 decode
  // to 0, below the minimum of 0x80 for two bytes, while C3 A9 gives 0xE9 and passes.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return len;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "not a valid name";
  // The order of the checks decides which problem is reported: "a:b." is refused for its colon
  // before its final dot is looked at, and "con." for the dot before the reserved name.
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t n = decode_utf8(name, i, cp);
    if (n == 0) {  // not a scalar value at all: Windows cannot hold it either
      return "contains characters Windows doesn't allow";
    }
    if (cp < 32 || cp == '"' || cp == '*' || cp == ':' || cp == '<' || cp == '>' || cp == '?' ||
        cp == '\\' || cp == '|') {
      return "contains characters Windows doesn't allow";
    }
    i += n;
  }
  if (name.back() == ' ' || name.back() == '.') {
    return "ends with a space or a dot, which Windows doesn't allow";
  }
  // Only the part before the first dot counts, so "lpt9.tar.gz" is judged as "lpt9"; without a dot
  // the whole name is taken.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    // Changes ASCII letters only, so the result does not depend on the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static const char* const kReserved[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* r : kReserved) {
    if (stem == r) return "is a name Windows reserves";
  }
  // The length test guards stem[3] and lets longer stems through; the digit must be 1 to 9, so
  // "COM0" is accepted.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
      stem[3] <= '9') {
    return "is a name Windows reserves";
  }
  return std::nullopt;
}

}  // namespace zorv
