#pragma once
// The name and rank rows of the new-role editor. The rank stays below the viewer's own so that
// nobody makes a role that would outrank them; owners may choose any rank up to 1000.
#include <cstdint>
#include <string>

namespace ravik::gui {

inline constexpr std::int32_t kOwnerRankLimit = 1000;

// The highest rank the viewer may give a new role.
std::int32_t role_rank_limit(bool is_owner, std::int32_t my_rank);
// The rank as the editor keeps it: between 0 and the limit, or the limit itself when that lies
// below 0 (a viewer of rank 0 can make no role below their own).
std::int32_t limited_role_rank(std::int32_t rank, bool is_owner, std::int32_t my_rank);

// Two rows of a two-column table that the caller opened: the name field and the rank field.
void render_role_editor_grid(std::string& name, std::int32_t& rank, bool is_owner, std::int32_t my_rank);
void render_role_editor_rank(std::int32_t& rank, bool is_owner, std::int32_t my_rank);

}  // namespace ravik::gui
