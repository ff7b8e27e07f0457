// Test support: a folder of fake programs (node, npm, …) first on the children's search path
// and on the Node.js manager's, for the life of one object; the path before it and a fresh
// manager come back when it goes. The headers only: its users link the areas already.
#pragma once

#include <filesystem>
#include <string>

#include "vexo/coding/node_manager.h"
#include "vexo/config/child_env.h"

namespace halvo::testing {

class FakeNodePath {
 public:
  explicit FakeNodePath(std::filesystem::path bin)
      : saved_(vexo::config::child_environment().get("PATH").value_or("/usr/bin:/bin")) {
    vexo::config::set_child_variable("PATH", bin.string() + ":" + saved_);
    auto& node = vexo::coding::reset_node_manager();
    node.hooks().environment = [bin, p = saved_] {
      halvo::process::Environment env = vexo::config::child_environment();
      env.set("PATH", bin.string() + ":" + p);
      return env;
    };
  }
  ~FakeNodePath() {
    vexo::config::set_child_variable("PATH", saved_);
    vexo::coding::reset_node_manager();
  }
  FakeNodePath(const FakeNodePath&) = delete;
  FakeNodePath& operator=(const FakeNodePath&) = delete;

 private:
  std::string saved_;
};

}  // namespace halvo::testing
