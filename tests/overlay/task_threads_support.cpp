// Joins the task threads the tests stopped before the program ends: a
// stopped node's transmitter thread may still be on its way out when the
// last test returns, and a thread never joined shows as leaked.
#include <gtest/gtest.h>

#include "runtime/tee_task.h"

namespace {

class TaskThreadsJoined : public ::testing::Environment {
 public:
  void TearDown() override { tee_task_lib_deinit(); }
};

const bool kTaskThreadsJoined =
    (::testing::AddGlobalTestEnvironment(new TaskThreadsJoined), true);

}  // namespace
