a = Hi, { $username }!
    .title = {" "}x{"\u000A"}y{"["}
# comment
## group
b =
    first
      second

    { $e }
c = { $n ->
    [0] none
    [one] one
   *[other] { $n } many
}
