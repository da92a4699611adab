a = { $x
b ok
-t = 1
  junk
c = {"\q"}
d = { NUMBER($n) }
