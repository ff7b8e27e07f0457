#include "vexo/agent/approval.h"

namespace vexo {

ApprovalManager& get_approval_manager() {
  static ApprovalManager m;
  return m;
}

ApprovalManager& get_plan_approval_manager() {
  static ApprovalManager m;
  return m;
}

}  // namespace vexo
