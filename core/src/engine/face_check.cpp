// The face must not bring in the engine's insides. Each name below is defined here once
// more, which stops the build as soon as something the face includes defines it too.
#include "engine/face.h"

namespace zorv {
class StateDb {};
}  // namespace zorv
namespace zorv::api {
class ApiClient {};
}  // namespace zorv::api
namespace zorv::http {
class Client {};
}  // namespace zorv::http
namespace zorv::platform {
class FolderWatcher {};
}  // namespace zorv::platform
namespace zorv::engine {
struct Engine {};
struct PairRuntime {};
}  // namespace zorv::engine
