import math
def A(i, j): return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)
def mulAv(n, v): return [sum(A(i, j) * v[j] for j in range(n)) for i in range(n)]
def mulAtv(n, v): return [sum(A(j, i) * v[j] for j in range(n)) for i in range(n)]
n = 190
u = [1.0] * n
for _ in range(5):
    v = mulAtv(n, mulAv(n, u))
    u = mulAtv(n, mulAv(n, v))
vBv = sum(a * b for a, b in zip(u, v)); vv = sum(b * b for b in v)
print("%.9f" % math.sqrt(vBv / vv))
