gui-members-count =
    { $count ->
        [one] { $count } member
       *[other] { $count } members
    }
