parts = []
for i in range(2000000):
    parts.append("x%d," % i)
print(len("".join(parts)))
