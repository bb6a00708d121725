local d, n = {}, 0
for i = 0, 1999999 do local k = i % 1000; if not d[k] then n = n + 1 end; d[k] = (d[k] or 0) + 1 end
print(n .. " " .. d[7])
