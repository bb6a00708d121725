local l = {}
for i = 0, 1999999 do l[#l + 1] = (i * 7919) % 2000003 end
table.sort(l)
print(#l .. " " .. l[1] .. " " .. l[#l])
