/*
 * Default streaming: respond_streaming computes the whole turn with respond, then passes its
 * recorded events to the callback.
 */
#include "provider/provider.hpp"

namespace trovant {

void replay_events(const AssistantTurn& turn, const ToolEventCallback& on_event) {
  for (const auto& event : turn.events) {
    // A true return stops the replay; the turn keeps all its events.
    if (on_event(event)) break;
  }
}

Result<AssistantTurn> ProviderBackend::respond_streaming(std::string_view platform, std::string_view model,
                                                         const SkillRef& skill, Messages messages, Session session,
                                                         const ToolEventCallback& on_event) {
  auto turn = respond(platform, model, skill, messages, session);
  // On failure the error returns with no events replayed.
  if (!turn) return turn;
  replay_events(*turn, on_event);
  return turn;
}

}  // namespace trovant
