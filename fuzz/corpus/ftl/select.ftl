# A sample message; no code of this program looks it up.
test-messages =
    { $count ->
        [one] { $count } message
       *[other] { $count } messages
    }
    .title = Messages
