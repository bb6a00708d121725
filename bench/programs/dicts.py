d = {}
for i in range(2000000):
    k = i % 1000
    d[k] = d.get(k, 0) + 1
print(len(d), d[7])
