/*
 * Routes a page call by the shape of its name and sees that it gets an answer. A name containing a
 * colon is handled here: the arguments are read, the folder or path helper runs, and its result or
 * error becomes the reply. Other names go to the shared dispatcher, with a failure sent from here
 * if it declines.
 */
#include "commands/page_calls.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include <glib.h>

namespace zorv::commands {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 7> kFolderKinds{
    "desktop", "documents", "downloads", "pictures", "music", "videos", "home"};
// Parallel to kFolderKinds by index: "music" is 4 in both. "home" at index 6 has no entry, so it
// must stay last.
constexpr std::array<GUserDirectory, 6> kUserDirs{
    G_USER_DIRECTORY_DESKTOP,  G_USER_DIRECTORY_DOCUMENTS, G_USER_DIRECTORY_DOWNLOAD,
    G_USER_DIRECTORY_PICTURES, G_USER_DIRECTORY_MUSIC,     G_USER_DIRECTORY_VIDEOS};

// A shell operation's answer: its text as a JSON string, or its failure.
CommandAnswer text_answer(const Result<std::string>& r) {
  if (!r) return CommandAnswer::failure(r.error().message());
  // Paths may hold bytes that aren't UTF-8; the default strict handler would throw on them, so
  // they are replaced.
  return CommandAnswer::reply(Json(*r).dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

Result<std::string> resolve_user_folder(const ArgReader& args) {
  ZORV_ASSIGN_OR_RETURN(std::string kind, args.text("kind"));
  for (size_t i = 0; i < kFolderKinds.size(); ++i) {
    if (kFolderKinds[i] != kind) continue;
    const char* dir =
        i < kUserDirs.size() ? g_get_user_special_dir(kUserDirs[i]) : g_get_home_dir();
    if (dir == nullptr || *dir == '\0') return fail("there is no " + kind + " folder");
    return std::string(dir);
  }
  return fail(args.invalid("kind", unknown_variant(kind, kFolderKinds)));
}

Result<std::string> join_path(const ArgReader& args) {
  ZORV_ASSIGN_OR_RETURN(const Json* parts, args.required("parts"));
  if (!parts->is_array()) return fail(args.invalid("parts", "expected an array of strings"));
  std::filesystem::path joined;
  for (const Json& part : *parts) {
    if (!part.is_string()) return fail(args.invalid("parts", "expected an array of strings"));
    // An empty part adds only a separator: "a", "", "b" gives "a/b", while a final "" leaves "a/".
    joined /= part.get<std::string>();
  }
  return joined.string();
}

void route_call(const CommandContext& context, Invocation call) {
  if (call.name.find(':') != std::string::npos) {
    const ArgReader reader(call.name, call.args ? &*call.args : nullptr);
    if (call.name == "path:resolve") {
      call.answer(text_answer(resolve_user_folder(reader)));
    } else if (call.name == "path:join") {
      call.answer(text_answer(join_path(reader)));
    } else {
      call.answer(CommandAnswer::failure("Command " + call.name + " not allowed by ACL"));
    }
    return;
  }
  // dispatch_command leaves an unknown call unanswered; the answer stays with us.
  const std::string name = call.name;
  // Copied before the move below, which may leave call without its name and callback.
  std::function<void(CommandAnswer)> answer = call.answer;
  if (!dispatch_command(context, std::move(call))) {
    answer(CommandAnswer::failure("Command " + name + " not found"));
  }
}

}  // namespace zorv::commands
