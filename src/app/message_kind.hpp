#pragma once
// The kinds of modal message the station asks its view to show.

namespace corvath::app {

// info, warning, error, and question (a yes/no box whose answer is the view's return value).
enum class MessageKind { info, warning, error, question };

}  // namespace corvath::app
