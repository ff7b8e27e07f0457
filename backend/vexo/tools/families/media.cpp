// Screen, senses, vital signs, speech, pictures, notifications and the canvas panel.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

const std::vector<ToolSpec> kMediaDefinitions = {
    {"loud_speaking",
     "Dis le texte \xC3\xA0 voix haute par les haut-parleurs de l'ordinateur, dans un style parl\xC3\xA9 "
     "naturel, sans Markdown. N\xC3\xA9" "cessite une cl\xC3\xA9 de synth\xC3\xA8se vocale dans les r\xC3\xA9glages.",
     R"J({"text":{"type":"string","description":"Le texte \u00e0 dire"},
        "emotion":{"type":"string","enum":["neutral","happy","sad","excited","calm","serious"],"description":"Ton de la voix (neutral par d\u00e9faut)"}})J",
     "text"},
    {"control_sense",
     "Open, close or query one sense: the microphone (ears), the camera (eyes) or the screen "
     "capture. An open sense feeds its events into the context.",
     R"J({"channel_id":{"type":"string","enum":["audio_mic","video_camera","video_screen"],"description":"The sense"},
        "action":{"type":"string","enum":["activate","deactivate","status"],"description":"What to do"}})J",
     "channel_id,action"},
    {"get_sensory_status", "State of all senses, their recent events and the parallel conversations."},
    {"check_vitals",
     "The machine's vital signs: processor, memory, disk, battery, uptime and overall health."},
    {"canvas_open", "Open the canvas side panel for free HTML or a slide deck.",
     R"J({"type":{"type":"string","enum":["html","slides"],"description":"Kind of canvas"},
        "title":{"type":"string","description":"Title of the panel"}})J",
     "type"},
    {"canvas_update",
     "Replace the content of an html canvas. Inline styles and scripts are allowed, and libraries "
     "from script tags; write large pages to a file and pass source_file.",
     R"J({"content":{"type":"string","description":"The whole HTML page"},
        "source_file":{"type":"string","description":"Path of an HTML file to show instead of content"}})J"},
    {"canvas_add_slide", "Append a slide to a slides canvas.",
     R"J({"title":{"type":"string","description":"Slide title"},
        "content":{"type":"string","description":"HTML of the slide body"},
        "layout":{"type":"string","enum":["default","centered","split"],"description":"Slide layout"}})J",
     "title,content"},
    {"canvas_navigate", "Show one slide of a slides canvas.",
     R"J({"slide":{"type":"integer","description":"Slide number, counted from 0"}})J", "slide"},
    {"canvas_close", "Close the canvas panel."},
    {"canvas_preview_document",
     "Show a document (docx, pptx, xlsx, pdf, html, md, txt) in the canvas panel.",
     R"J({"path":{"type":"string","description":"Path of the document"}})J", "path"},
    {"take_screenshot",
     "Capture the screen; the image is added to what you see on your next step.",
     R"J({"app":{"type":"string","description":"Capture this application's window (default: the whole main display)"}})J"},
    {"generate_picture", "Generate an image from a description and return its file path.",
     R"J({"prompt":{"type":"string","description":"Description of the image"},
        "size":{"type":"string","enum":["1024x1024","1792x1024","1024x1792"],"description":"Size (default 1024x1024)"},
        "quality":{"type":"string","enum":["standard","hd"],"description":"Quality (default standard)"}})J",
     "prompt"},
    {"create_notification",
     "Send the user a notification: alerts, finished tasks, urgent information.",
     R"J({"title":{"type":"string","description":"Title"},
        "message":{"type":"string","description":"Text of the notification"},
        "type":{"type":"string","enum":["info","success","warning","error"],"description":"Kind (default info)"}})J",
     "title,message"},
};

}  // namespace

Family media() {
  return Family{"media", &kMediaDefinitions,
                unavailable_handlers({"take_screenshot", "control_sense", "get_sensory_status",
                                      "check_vitals", "loud_speaking", "generate_picture",
                                      "create_notification", "canvas_open", "canvas_update",
                                      "canvas_add_slide", "canvas_navigate", "canvas_close",
                                      "canvas_preview_document"})};
}

}  // namespace vexo::tools::families
