// The portal page's HTML; plain text, no scripts needed for the hand-over.
#include "portal_page.h"

namespace vantro_service {

std::string portal_page(const std::string &token) {
  const std::string link = "quorvel://iniciar?token=" + token;
  return "<!DOCTYPE html>\n"
         "<html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Vantro - portal de teste</title>\n"
         "<style>html,body{margin:0;height:100%;background:#10131a;color:#e8ecf4;font-family:sans-serif}"
         "main{display:flex;flex-direction:column;align-items:center;justify-content:center;height:100%}"
         "a#launch{display:block;width:60vw;padding:8vh 0;text-align:center;font-size:6vh;background:#2e6fe0;"
         "color:#fff;text-decoration:none;border-radius:2vh}</style></head>\n"
         "<body><main><p>Console de teste pronto.</p>\n"
         "<a id=\"launch\" href=\"" + link + "\">Jogar agora</a></main></body></html>\n";
}

}  // namespace vantro_service
