// Puts the document and PDF tools' handlers in the tool registry (the documents family, which
// the website family forwards). Called once at start-up, before the handler map is read.
#pragma once

namespace vexo::skills {

void install_document_tools();
// Puts the Neon tools' handlers in the tool registry (the neon family, which the website family
// forwards). Called once at start-up, before the handler map is read.
void install_neon_tools();
// Puts the Vercel tools' handlers in the vercel family, which the website family forwards.
void install_vercel_tools();

}  // namespace vexo::skills
