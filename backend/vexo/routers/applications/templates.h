// The project templates that an application can be created from.
#pragma once

#include <array>
#include <string_view>

namespace vexo::routers::applications {

struct ProjectTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view icon;
  std::string_view category;
};

inline constexpr std::array<ProjectTemplate, 2> AVAILABLE_TEMPLATES = {{
    {"nextjs-shadcn", "Next.js + Tailwind + shadcn", "Next.js 15, React 19, Tailwind CSS v4, shadcn/ui",
     "nextjs", "frontend"},
    {"fastapi-uv", "FastAPI + uv", "FastAPI with uv package manager", "python", "backend"},
}};

}  // namespace vexo::routers::applications
