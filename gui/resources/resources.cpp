// The interface's resources live in the object libraries that qt_add_resources attaches to this
// library; this unit only gives the static library a member of its own.
namespace vantro_resources {
int linked = 1;
}
