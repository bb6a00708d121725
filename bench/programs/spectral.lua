local function A(i, j) return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1) end
local function mulAv(n, v) local r = {} for i = 0, n - 1 do local s = 0.0 for j = 0, n - 1 do s = s + A(i, j) * v[j] end r[i] = s end return r end
local function mulAtv(n, v) local r = {} for i = 0, n - 1 do local s = 0.0 for j = 0, n - 1 do s = s + A(j, i) * v[j] end r[i] = s end return r end
local n, u, v = 190, {}, nil
for i = 0, n - 1 do u[i] = 1.0 end
for _ = 1, 5 do v = mulAtv(n, mulAv(n, u)); u = mulAtv(n, mulAv(n, v)) end
local vBv, vv = 0.0, 0.0
for i = 0, n - 1 do vBv = vBv + u[i] * v[i]; vv = vv + v[i] * v[i] end
print(string.format("%.9f", math.sqrt(vBv / vv)))
