local n, flags, count = 3000000, {}, 0
for i = 0, n do flags[i] = true end
for i = 2, n do
  if flags[i] then count = count + 1; for j = i * i, n, i do flags[j] = false end end
end
print(count)
