// Pair and transfer settings the planner reads. Stand-in declarations until the
// configuration records are shared from the model.
#pragma once

namespace zorv {

enum class Mode { TwoWay, Backup };
enum class FirstSync { Merge, ComputerWins, ServerWins };
enum class TransferOrder { Path, Newest, Smallest };

}  // namespace zorv
