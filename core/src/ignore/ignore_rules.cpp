/*
 * Decides whether an item of a pair is left out of syncing, and loads the user's part of those
 * rules. One shared template tests the component names, then build-output folders by their marker
 * files, then the user's matcher; a built-in hit returns at once, so a "!" line cannot bring such
 * an item back. The public functions differ in where markers are looked up (disk alone, or disk
 * and then server mirror with a cache for the pass) and in whether the folders above are tested
 * again.
 */
#include "ignore/ignore_rules.h"

#include <array>
#include <vector>

#include "model/rel.h"
#include "model/text.h"
#include "platform/fs.h"

namespace zorv {

namespace {

// Compared with the lower-cased name as they stand, so an entry with a capital letter would never
// match.
constexpr std::string_view kExactNames[] = {".git", ".venv", ".gradle", "__pycache__",
                                            "node_modules"};

// In this order; lower-cased before use. "*" is any run, "?" one character.
constexpr std::string_view kPatterns[] = {
    ".zorv",
    ".zorv-*",
    "*.zorv-part",
    ".zorv-sync",
    "@eaDir",
    "#recycle",
    "#snapshot",
    ".SynologyWorkingDirectory",
    "*@SynoResource",
    "*@SynoEAStream",
    ".recycle",
    ".DS_Store",
    "._*",
    ".AppleDouble",
    ".AppleDB",
    ".AppleDesktop",
    ".Trashes",
    ".TemporaryItems",
    ".Spotlight-V100",
    ".fseventsd",
    ".localized",
    "Icon\r",
    "*.photoslibrary",
    "*.photolibrary",
    "*.musiclibrary",
    "*.tvlibrary",
    "Photo Booth Library",
    "Thumbs.db",
    "desktop.ini",
    "$RECYCLE.BIN",
    "System Volume Information",
    "~$*",
    "~WRL*.tmp",
    "~WRD*.tmp",
    ".~lock.*#",
};

// A build-output folder name and the files that mark its parent as such a project.
struct BuildFolder {
  // Must be lower case, since the lower-cased component is compared with it.
  std::string_view name;
  // Tried in this order until one is found, so the order decides how many look-ups a folder costs.
  std::vector<std::string_view> markers;
};
const std::array<BuildFolder, 2>& build_folders() {
  static const std::array<BuildFolder, 2> table = {{
      {"target", {"Cargo.toml", "pom.xml"}},
      {"build",
       {"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts",
        "CMakeLists.txt", "package.json", "pyproject.toml", "setup.py"}},
  }};
  return table;
}

// Lowered and decoded once, at the first call, because the table is read for each component
// tested.
const std::vector<std::u32string>& lowered_patterns() {
  static const std::vector<std::u32string> table = [] {
    std::vector<std::u32string> out;
    for (std::string_view p : kPatterns) out.push_back(decode_utf8_lossless(unicode_lower(p)));
    return out;
  }();
  return table;
}

// "*" and "?" matching with one remembered star. A pattern character equal to the
// name character is taken before the star rule, so "*" facing "*" is one character.
bool wildcard_match(std::u32string_view p, std::u32string_view s) {
  // `star` is the place of the last star in the pattern and `mark` the place in the name where its
  // run ends. With "*.tmp" and "a.b.tmp", the first "." fits but "b" is not "t", so the run grows
  // to "a.b" and the rest then fits.
  size_t i = 0, j = 0, star = std::u32string_view::npos, mark = 0;
  while (j < s.size()) {
    if (i < p.size() && (p[i] == '?' || p[i] == s[j])) {
      ++i, ++j;
    } else if (i < p.size() && p[i] == '*') {
      star = i++;
      mark = j;
    } else if (star != std::u32string_view::npos) {
      // Gives the last star one more character and retries the pattern just after it. Earlier
      // stars need no second try: a longer run for them would only leave less of the name to the
      // later ones.
      j = ++mark;
      i = star + 1;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == '*') ++i;
  // The name is used up, so only stars may have been left: "~$*" matches "~$".
  return i == p.size();
}

// The parts are views into `rel` itself, and ignored() relies on that to work out offsets. There
// is at least one part, even for an empty rel.
std::vector<std::string_view> split_rel(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    out.push_back(rel.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Whether a non-folder exists at the marker's place under `folder` (links followed);
// any failure reads as absent.
bool marker_on_disk(const std::filesystem::path& folder, const std::string& marker_rel) {
  std::optional<std::filesystem::path> p = local_path(folder, marker_rel);
  if (!p) return false;
  auto attrs = platform::stat_path(*p, platform::Follow::Yes);
  return attrs && attrs->kind != platform::FileKind::Dir;
}

// The common test; `marker_exists(marker_rel)` decides the build-output rule.
// With `last_only` the folders above the last part count as asked already, and kept.
template <class MarkerExists>
bool ignored(const IgnoreRules& rules, std::string_view rel, bool is_dir,
             MarkerExists&& marker_exists, bool last_only = false) {
  if (rel.empty()) return false;
  std::vector<std::string_view> parts = split_rel(rel);
  const size_t first = last_only ? parts.size() - 1 : 0;
  for (size_t k = first; k < parts.size(); ++k) {
    if (is_builtin_ignored_name(parts[k])) return true;
  }
  // The last part of a file's rel is no folder and cannot be build output: a file "build" gives 0
  // parts to check, while "build/x.o" gives 1.
  size_t checked = is_dir ? parts.size() : parts.size() - 1;
  for (size_t k = first; k < checked; ++k) {
    std::string lower = unicode_lower(parts[k]);
    for (const BuildFolder& folder : build_folders()) {
      if (lower != folder.name) continue;
      // The text before the "/" ahead of this part: in "rust/target/x" part 1 starts at 5, so the
      // parent is the first 4 characters, "rust". Part 0 has no "/" before it, and the subtraction
      // would wrap around.
      std::string_view parent =
          k == 0 ? std::string_view() : rel.substr(0, parts[k].data() - rel.data() - 1);
      for (std::string_view marker : folder.markers) {
        if (marker_exists(join_rel(parent, marker))) return true;
      }
    }
  }
  // Gets the whole rel even with `last_only`, since a line such as "docs/private" is matched from
  // the root. Whitelist and None both mean kept here.
  return rules.user && rules.user->match(rel, is_dir) == GitignoreMatch::Ignore;
}

}  // namespace

bool is_builtin_ignored_name(std::string_view name) {
  std::string lower = unicode_lower(name);
  for (std::string_view exact : kExactNames) {
    if (lower == exact) return true;
  }
  std::u32string chars = decode_utf8_lossless(lower);
  for (const std::u32string& p : lowered_patterns()) {
    if (wildcard_match(p, chars)) return true;
  }
  return false;
}

bool is_ignored_path(const IgnoreRules& rules, std::string_view rel, bool is_dir) {
  // Nothing is cached, so each call sees the disk as it is at that moment.
  return ignored(rules, rel, is_dir,
                 [&](const std::string& marker) { return marker_on_disk(rules.root, marker); });
}

namespace {

bool ignored_in_pass(const IgnoreRules& rules, std::string_view rel, bool is_dir,
                     IgnorePassContext& pass, bool last_only) {
  return ignored(
      rules, rel, is_dir,
      [&](const std::string& marker) {
        // Absent markers are remembered as well as found ones, so a marker that appears during the
        // pass does not change its answers.
        auto cached = pass.markers.find(marker);
        if (cached != pass.markers.end()) return cached->second;
        // The disk is asked first, which saves the server look-up when the marker is there.
        // `remote_file_at` may be empty, and calling an empty std::function throws.
        bool found = marker_on_disk(pass.local_folder, marker) ||
                     (pass.remote_file_at &&
                      pass.remote_file_at(remote_path_of(pass.remote_folder, marker)));
        pass.markers.emplace(marker, found);
        return found;
      },
      last_only);
}

}  // namespace

bool is_builtin_ignored_in_pass(const IgnoreRules& rules, std::string_view rel, bool is_dir,
                                IgnorePassContext& pass) {
  // The user's lines are applied here too, despite the name.
  return ignored_in_pass(rules, rel, is_dir, pass, false);
}

bool is_builtin_ignored_in_kept_folder(const IgnoreRules& rules, std::string_view rel, bool is_dir,
                                       IgnorePassContext& pass) {
  return ignored_in_pass(rules, rel, is_dir, pass, true);
}

IgnoreRules load_ignore_file(const std::filesystem::path& pair_folder) {
  IgnoreRules rules{pair_folder, nullptr};
  auto file = platform::ReadFile::open(pair_folder / ".zorvignore", platform::Follow::Yes);
  if (!file) return rules;
  std::string text;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = file->read(buf.data(), buf.size());
    // A read error drops the part already read, so half a list of rules is never applied.
    if (!n) return rules;
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  if (!is_valid_utf8(text)) return rules;
  auto matcher = std::make_shared<GitignoreMatcher>();
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Only a "\r" that belongs to a "\r\n" ending is removed; one at the end of a last line
    // without "\n" stays part of the pattern.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    (void)matcher->add_line(line);  // a refused line is left out; the others stay
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  // Set only once all lines are in; from here on the matcher is reached as const. An empty file
  // also gets here and yields a matcher without patterns, not a null one.
  rules.user = std::move(matcher);
  return rules;
}

}  // namespace zorv
